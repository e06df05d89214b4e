# Readiness waits for the benchmark scripts (sourced; POSIX sh). Each waits for a server to
# show that it is ready, not for a fixed pause that a loaded machine outlasts, and ends the
# script with a message saying what did not start when BENCH_READY_SECONDS (default 30) pass.

# wait_port PORT WHAT: until a TCP connection to 127.0.0.1:PORT succeeds.
wait_port() {
  /usr/bin/python3 - "$1" "${BENCH_READY_SECONDS:-30}" <<'PY' && return 0
import socket, sys, time
end = time.monotonic() + float(sys.argv[2])
while True:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
        sys.exit(0)
    except OSError:
        if time.monotonic() > end:
            sys.exit(1)
        time.sleep(0.01)
PY
  echo "$0: $2 is not listening on 127.0.0.1:$1 after ${BENCH_READY_SECONDS:-30} s" >&2
  exit 1
}

# wait_until WHAT COMMAND...: until COMMAND succeeds (a file is written, a line printed),
# looking every few milliseconds; the time-out is read from the clock, since on a loaded
# machine each look takes far longer than its pause.
wait_until() {
  ready_what=$1
  shift
  ready_end=$(($(date +%s) + ${BENCH_READY_SECONDS:-30}))
  until "$@" 2>/dev/null; do
    if [ "$(date +%s)" -ge "$ready_end" ]; then
      echo "$0: $ready_what was not ready after ${BENCH_READY_SECONDS:-30} s" >&2
      exit 1
    fi
    sleep 0.002
  done
}
