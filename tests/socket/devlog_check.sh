#!/bin/sh
# Runs inside a private mount namespace (unshare --mount): gives /dev a socket "log" of its own,
# served by rsyslogd's imuxsock, sends one Syslog notification and prints what arrived.
# Usage: devlog_check.sh TIDEWING DIR
set -eu
bin=$1
dir=$2
mkdir -p "$dir/dev"
mount -t tmpfs tmpfs "$dir/dev"
for node in null zero random urandom full; do
  touch "$dir/dev/$node"
  mount --bind "/dev/$node" "$dir/dev/$node"
done
mount --bind "$dir/dev" /dev
cat >"$dir/rsyslog.conf" <<CONF
global(workDirectory="$dir")
module(load="imuxsock" SysSock.Use="on" SysSock.Name="/dev/log" SysSock.Annotate="off")
template(name="raw" type="string" string="%syslogfacility%|%syslogseverity%|%rawmsg%\n")
*.* action(type="omfile" file="$dir/out.log" template="raw")
CONF
rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" >"$dir/rsyslogd.log" 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null' EXIT
tries=0
until [ -S /dev/log ] || [ $tries -ge 100 ]; do sleep 0.05; tries=$((tries + 1)); done
"$bin" -n warning -t T -b "through /dev/log" "syslog://local4?logpid=no"
tries=0
until [ -s "$dir/out.log" ] || [ $tries -ge 100 ]; do sleep 0.05; tries=$((tries + 1)); done
cat "$dir/out.log"
