// The running server through curl: the route matrix with authentication off and on, the body
// limit, the request log's JSON lines, the metrics text, the status endpoint, and start and
// stop (port 0, a port in use, SIGTERM, SIGINT and SIGHUP ending with 0).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "server_harness.hpp"
#include "shell.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"

namespace tidewing::test {
namespace server_test {

TEST(Server, RouteMatrixWithAuthenticationOff) {
  Server s({"--storage-mode", "memory"});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  // The order of the rows matters, because the log checks below pick events by position. Eight of
  // the thirteen rows answer 400 or above: event 0 is POST /status, 1 is /nothing, 2 to 4 are the
  // refused keys, 5 is /cfg/@, 6 is the invalid header and 7 is the PUT.
  struct Row {
    std::string args;
    int status;
    std::string body;         // "*" for any
    std::string header = {};  // must appear among the headers
  } rows[] = {
      {s.url("/status/"), 200, "OK"},
      {"-H 'Accept: application/json' " + s.url("//status//"), 200, "*",
       "content-type: application/json"},
      {"-X POST " + s.url("/status"), 405, "", "allow: get, head"},
      {"-I " + s.url("/status"), 200, "", "content-length: 2"},
      {s.url("/nothing"), 404, ""},
      {"-X POST " + s.url("/get/a.b"), 404, "Not Found"},
      {"-X POST -H 'Accept: application/json' " + s.url("/get/a.b"), 404,
       R"({"error":"Not Found"})"},
      {s.url("/status/" + std::string(129, 'k')), 404, "Not Found"},
      {s.url("/status/" + std::string(128, 'k')), 200, "OK"},
      {s.url("/status/ab%2Dc"), 200, "OK"},
      {s.url("/cfg/@"), 400,
       "A configuration ID is required (URL path or X-Bellcry-Config-ID header)"},
      {"-H 'X-Bellcry-Config-ID: a.b' " + s.url("/status/abc"), 400,
       "The X-Bellcry-Config-ID header provided is invalid"},
      {"-X PUT -d x " + s.url("/add"), 405, "", "connection: close"},
  };
  for (const auto& row : rows) {
    const Reply r = curl(row.args);
    EXPECT_EQ(r.status, row.status) << row.args;
    if (row.body != "*") {
      EXPECT_EQ(r.body, row.body) << row.args;
    }
    // Expected headers are written in lower case, because curl() lower-cases the block it returns.
    if (!row.header.empty()) {
      EXPECT_NE(r.headers.find(row.header), std::string::npos) << row.args << r.headers;
    }
  }
  // Logged: the answers of 400 and above; successful status checks are not.
  const auto events = s.requests();
  // A wrong count ends the test here, before the fixed positions below could read past the end.
  ASSERT_EQ(events.size(), 8u) << read_file(s.log);
  EXPECT_FALSE(events[1].contains("route"));  // GET /nothing matched no route
  EXPECT_EQ(events[1]["status"], "404");
  EXPECT_EQ(events.back()["method"], "PUT");
  EXPECT_EQ(events.back()["route"], "/add");
  // The body "x" is one byte. It is counted although the method was refused, and the log writes
  // numbers as strings.
  EXPECT_EQ(events.back()["bytes_in"], "1");
  EXPECT_EQ(events[5]["error"],
            "A configuration ID is required (URL path or X-Bellcry-Config-ID header)");
  const std::string metrics = curl(s.url("/metrics")).body;
  EXPECT_NE(metrics.find("bellcry_django_http_responses_total_by_status_view_method_total{method="
                         "\"PUT\",status=\"405\",view=\"<unnamed view>\"} 1.0"),
            std::string::npos)
      << metrics;
  // Four requests matched the keyed status route: the keys of 129 and 128 characters, "ab%2Dc",
  // and "abc" with the invalid header. So requests refused with 404 or 400 count for their view
  // too.
  EXPECT_NE(metrics.find("{method=\"GET\",transport=\"http\",view=\"health_key\"} 4.0"),
            std::string::npos);
  const std::string path = s.dir.file("metrics.txt");
  write_file(path, metrics);
  // The Prometheus client's own parser reads the scraped text. It prints the number of metric
  // families, and a text it cannot parse raises before anything is printed, which leaves the
  // output empty.
  EXPECT_NE(
      command_line(
          std::string(kPython) +
          " -c \"import sys\nfrom prometheus_client.parser import "
          "text_string_to_metric_families as f\nprint(len(list(f(open(sys.argv[1]).read()))))\" " +
          path),
      "");
}

TEST(Server, AuthenticationOn) {
  // The quotes in the realm are there to test the escaping in the challenge header below.
  Server s({"--storage-mode", "memory", "--auth-required", "yes", "--user", "admin", "--password",
            "s3cret!", "--basic-auth-realm", "Test \"Realm\""});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  const std::string admin = "-u 'admin:s3cret!' ";
  // The two /cfg/@ rows show the order of the checks: without a login the answer is 401, and only
  // the administrator gets as far as the 400 for the configuration ID that is absent.
  struct Row {
    std::string args;
    int status;
  } rows[] = {
      {s.url("/status"), 401},
      {"-H 'X-Bellcry-Config-ID: k' " + s.url("/status"), 401},  // no login for k: admin only
      {admin + s.url("/status"), 200},
      {"-u 'admin:wrong' " + s.url("/metrics"), 401},
      {admin + s.url("/metrics"), 200},
      {s.url("/cfg/@"), 401},
      {admin + s.url("/cfg/@"), 400},
      {"-X POST " + s.url("/get"), 401},
  };
  for (const auto& row : rows) EXPECT_EQ(curl(row.args).status, row.status) << row.args;
  const Reply r = curl("-H 'Accept: application/json' " + s.url("/status"));
  EXPECT_EQ(r.body, R"({"error":"Access Denied"})");
  // The realm's inner quotes arrive with a backslash before each, so the quoted string does not
  // end early. The text is lower case because the harness lowers the headers.
  EXPECT_NE(r.headers.find("www-authenticate: basic realm=\"test \\\"realm\\\"\""),
            std::string::npos)
      << r.headers;
  // The password was given on the command line and sent in several requests by now, and must
  // appear nowhere in the log.
  EXPECT_EQ(read_file(s.log).find("s3cret!"), std::string::npos);
  // The health check sends the administrator's login when authentication is on, and reads
  // no setting it does not use.
  const std::string check = "BELLCRY_WORKER_COUNT=0 " + tidewing_bin() +
                            " --bind 127.0.0.1:" + std::to_string(s.port) + " serve --healthcheck";
  // The exit status is echoed into the same output as both streams, so one comparison shows that a
  // healthy check prints nothing and ends with 0.
  EXPECT_EQ(command_output(
                check + " --auth-required yes --user admin --password 's3cret!' 2>&1; echo rc=$?"),
            "rc=0\n");
  // Without the login the same check gets 401 from /status, and reports the server as unhealthy
  // with exit status 1.
  EXPECT_EQ(command_output(check + " 2>&1; echo rc=$?"),
            "unhealthy: 127.0.0.1:" + std::to_string(s.port) + ": /status answered 401\nrc=1\n");
}

TEST(Server, StatusReportsAnUnwritableDirectory) {
  TempDir dir;
  // A regular file stands where the configuration directory should be, so nothing can be created
  // below it, whatever rights the user running the test has.
  write_file(dir.file("not-a-dir"), "x");
  Server s({"--storage-mode", "memory", "--config-dir", dir.file("not-a-dir")});
  // The unusable directory does not stop the server from starting; it shows only in the status
  // answer.
  ASSERT_TRUE(s.ok) << read_file(s.log);
  const Reply text = curl(s.url("/status"));
  EXPECT_EQ(text.status, 417);
  EXPECT_EQ(text.body, "CONFIG_PERMISSION_ISSUE");
  // The same state as JSON: the word of the text answer becomes an entry of the details list, and
  // the flags tell which ability is lost.
  const Reply json = curl("-H 'Accept: application/json' " + s.url("/status"));
  const auto j = nlohmann::json::parse(json.body);
  EXPECT_EQ(j["status"]["details"], nlohmann::json::array({"CONFIG_PERMISSION_ISSUE"}));
  EXPECT_EQ(j["status"]["can_write_config"], false);
  EXPECT_EQ(j["status"]["persistent_storage"], false);
  // The health check treats 417 as a failure, just as it does the 401 of the test above.
  EXPECT_EQ(command_output(tidewing_bin() + " --bind 127.0.0.1:" + std::to_string(s.port) +
                           " serve --healthcheck 2>&1; echo rc=$?"),
            "unhealthy: 127.0.0.1:" + std::to_string(s.port) + ": /status answered 417\nrc=1\n");
}

TEST(Server, BodyLimit) {
  // Attachment size 0 leaves the smallest body limit, 8388608 bytes, which keeps the two files
  // small.
  Server s({"--storage-mode", "memory", "--attach-size", "0"});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  const std::string exact = s.dir.file("exact.bin"), over = s.dir.file("over.bin");
  write_file(exact, std::string(8388608, 'x'));
  write_file(over, std::string(8388609, 'x'));
  // The body of exactly the limit reaches the endpoint; one byte more is refused.
  EXPECT_NE(curl("-X POST --data-binary @" + exact + " " + s.url("/add/k")).status, 413);
  const Reply r = curl("-X POST --data-binary @" + over + " " + s.url("/add/k"));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  // The refused body is not read to its end, so the connection cannot carry another request and
  // has to be closed.
  EXPECT_NE(r.headers.find("connection: close"), std::string::npos);
}

// Raw sockets: time-outs, framing, and unread bodies on kept-alive connections.
TEST(Server, RawConnections) {
  // The one-second time-out is well below the three seconds that the script waits on a socket. A
  // connection the server gives up on is thus seen to close, and one it keeps shows as "<open>".
  Server s({"--storage-mode", "memory", "--worker-timeout", "1"});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  const std::string script = s.dir.file("raw.py");
  // talk() sends bytes and collects all that comes back until the server closes. Each head in the
  // loop is followed by a complete second request, hidden. The script prints how many answers
  // came: 1 means that the hidden bytes were not run as a request, 2 would mean that they were.
  write_file(script, R"(
import socket, sys, time
port = int(sys.argv[1])
def talk(data, wait=3.0):
    c = socket.create_connection(("127.0.0.1", port)); c.settimeout(wait)
    if data: c.sendall(data)
    out = b""
    try:
        while True:
            b = c.recv(65536)
            if not b: break
            out += b
    except socket.timeout:
        out += b"<open>"
    c.close()
    return out
def first_line(b): return b.split(b"\r\n", 1)[0].decode()
t = time.time(); r = talk(b"")
print("silent", r == b"", round(time.time() - t) <= 2)
print("stalled", first_line(talk(b"POST /add/k HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")))
print("both", first_line(talk(b"POST /add/k HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")))
print("two lengths", first_line(talk(b"POST /add/k HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd")))
# A body this server frames differently from a proxy must never run as a request of its own.
hidden = b"POST /del/k HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
for name, head in [
        ("xchunked", b"POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n"),
        ("gzip xchunked", b"POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, xchunked\r\n"),
        ("nochunked", b"POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: nochunked\r\n"),
        ("chunked twice", b"POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n"),
        ("chunked param", b"POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked;x=1\r\n"),
        ("nbsp", b"POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\xc2\xa0\r\n"),
        ("length then gzip", b"POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n"),
        ("http/1.0", b"POST /status HTTP/1.0\r\nTransfer-Encoding: chunked\r\n"),
        ("gzip chunked", b"POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n"),
        ("two fields", b"POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
        ("no host", b"POST /status HTTP/1.1\r\nContent-Length: 0\r\n"),
        ("two hosts", b"POST /status HTTP/1.1\r\nHost: x\r\nHost: y\r\nContent-Length: 0\r\n")]:
    r = talk(head + b"\r\n" + hidden)
    print(name, first_line(r), r.count(b"HTTP/1."), b"Connection: close" in r)
print("1.0 without host", first_line(talk(b"GET /status HTTP/1.0\r\n\r\n")))
print("chunked", first_line(talk(b"POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , Chunked\r\nConnection: close\r\n\r\n0\r\n\r\n")))
r = talk(b"POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\nGET /status HTTP/1.1\r\nHost: x\r\n\r\n")
print("unread", first_line(r), r.count(b"HTTP/1.1"), b"Connection: close" in r)
r = talk(b"GET /status HTTP/1.1\r\nHost: x\r\n\r\nGET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
print("pipelined", r.count(b"HTTP/1.1 200"))
)");
  // 400 stands for framing the server cannot accept, 501 for a valid list with a coding before
  // chunked that it does not implement. ", Chunked" passes, with its empty element and capital
  // letter: its 405 comes from the route, so the framing was accepted. "unread" has a body that
  // looks like a request and must still get a single answer, while "pipelined" holds two real
  // requests in one write and gets two.
  EXPECT_EQ(command_output(std::string(kPython) + " " + script + " " + std::to_string(s.port)),
            "silent True True\n"
            "stalled HTTP/1.1 400 Bad Request\n"
            "both HTTP/1.1 400 Bad Request\n"
            "two lengths HTTP/1.1 400 Bad Request\n"
            "xchunked HTTP/1.1 400 Bad Request 1 True\n"
            "gzip xchunked HTTP/1.1 400 Bad Request 1 True\n"
            "nochunked HTTP/1.1 400 Bad Request 1 True\n"
            "chunked twice HTTP/1.1 400 Bad Request 1 True\n"
            "chunked param HTTP/1.1 400 Bad Request 1 True\n"
            "nbsp HTTP/1.1 400 Bad Request 1 True\n"
            "length then gzip HTTP/1.1 400 Bad Request 1 True\n"
            "http/1.0 HTTP/1.1 400 Bad Request 1 True\n"
            "gzip chunked HTTP/1.1 501 Not Implemented 1 True\n"
            "two fields HTTP/1.1 501 Not Implemented 1 True\n"
            "no host HTTP/1.1 400 Bad Request 1 True\n"
            "two hosts HTTP/1.1 400 Bad Request 1 True\n"
            "1.0 without host HTTP/1.1 200 OK\n"
            "chunked HTTP/1.1 405 Method Not Allowed\n"
            "unread HTTP/1.1 404 Not Found 1 True\n"
            "pipelined 2\n");
}

// 128 requests in progress per worker: with one worker the 129th is answered busy at once and
// not counted; declared lengths that exhaust the body budget get a counted busy answer.
TEST(Server, Limits) {
  // One worker makes the number of places exactly 128; with more, the 129th connection could find
  // a free one.
  Server s({"--storage-mode", "memory", "--worker-count", "1", "--attach-size", "300"});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  const std::string script = s.dir.file("limits.py");
  // Each held connection declares 100 bytes and sends 3, so its request stays in progress. The
  // pauses let the server take in one step before the next begins, as nothing is sent back that
  // the script could wait for. In the last part 40 chunks of 64 KiB make 2.5 MiB, well past the 1
  // MiB left. The server may close while they are still being sent, so a failed send is ignored
  // and the answer is read all the same.
  write_file(script, R"(
import socket, sys, time, urllib.request
port = int(sys.argv[1])
held = []
for i in range(128):
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"POST /add/k HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc")
    held.append(c)
time.sleep(0.5)
c = socket.create_connection(("127.0.0.1", port)); c.settimeout(5)
c.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n")
r = c.recv(65536)
print(r.split(b"\r\n", 1)[0].decode(), b"Retry-After: 1" in r, r.endswith(b"busy"))
for c in held: c.close()
time.sleep(0.5)
# 300 MiB of attachments: a budget of 301 MiB; two declared 200 MiB bodies cannot both fit.
a = socket.create_connection(("127.0.0.1", port))
a.sendall(b"POST /add/k HTTP/1.1\r\nHost: x\r\nContent-Length: 209715200\r\n\r\nabc")
time.sleep(0.3)
b = socket.create_connection(("127.0.0.1", port)); b.settimeout(5)
b.sendall(b"POST /add/j HTTP/1.1\r\nHost: x\r\nContent-Length: 209715200\r\n\r\nabc")
r = b.recv(65536)
print(r.split(b"\r\n", 1)[0].decode())
a.close(); b.close()
time.sleep(0.3)
# A chunked upload is charged past its 1 MiB reservation: with 300 MiB held by a declared
# body, the 1 MiB left is the reservation, and the next KiB finds the budget empty.
a = socket.create_connection(("127.0.0.1", port))
a.sendall(b"POST /add/k HTTP/1.1\r\nHost: x\r\nContent-Length: 314572800\r\n\r\nabc")
time.sleep(0.3)
b = socket.create_connection(("127.0.0.1", port)); b.settimeout(5)
b.sendall(b"POST /add/j HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
chunk = b"x" * 65536
try:
    for _ in range(40):
        b.sendall(b"10000\r\n" + chunk + b"\r\n")
except OSError:
    pass
r = b.recv(65536)
print(r.split(b"\r\n", 1)[0].decode(), b"Connection: close" in r)
a.close(); b.close()
time.sleep(0.3)
m = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics").read().decode()
print([l for l in m.splitlines() if l.startswith("bellcry_django_http_responses_total_by_status_total")])
)");
  // The 130 answers of 400 are the 128 held requests and the two large declared bodies, all cut
  // off when the script closed them. The two 503 are the second 200 MiB body and the chunked
  // upload; the busy answer to the 129th connection is not among them. The scrape itself does not
  // appear either, as its own answer is not yet counted when the text is made.
  EXPECT_EQ(command_output(std::string(kPython) + " " + script + " " + std::to_string(s.port)),
            "HTTP/1.1 503 Service Unavailable True True\n"
            "HTTP/1.1 503 Service Unavailable\n"
            "HTTP/1.1 503 Service Unavailable True\n"
            "['bellcry_django_http_responses_total_by_status_total{status=\"400\"} 130.0', "
            "'bellcry_django_http_responses_total_by_status_total{status=\"503\"} 2.0']\n");
}

// Many more connections than places: every answer is 200 or the busy 503 and no connection
// is reset (slow answers under the sanitizers may pass wrk's own time-out; those are allowed).
TEST(Server, ManyConnectionsOnOneWorker) {
  NEED_PEER("wrk");
  Server s({"--storage-mode", "memory", "--stateful-mode", "disabled", "--worker-count", "1"});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  // 512 connections for three seconds compete for the 128 places of the one worker.
  const std::string out = command_output("wrk -t2 -c512 -d3s " + s.url("/status"));
  // The summary line proves that wrk ran to its end. Without this check, a run that failed early
  // would also lack the error line and pass.
  ASSERT_NE(out.find("requests in"), std::string::npos) << out;
  // wrk prints the line only when some error occurred.
  if (out.find("Socket errors") != std::string::npos) {
    // The compared text stops before the time-out count, which may therefore be any number, while
    // the connect, read and write errors must all be 0.
    EXPECT_NE(out.find("Socket errors: connect 0, read 0, write 0,"), std::string::npos) << out;
  }
  // wrk's summary does not tell one error status from another, so the server's own counters show
  // that no answer was 400 or 500.
  const std::string metrics = curl(s.url("/metrics")).body;
  for (const char* other : {"status=\"400\"", "status=\"500\""})
    EXPECT_EQ(metrics.find(other), std::string::npos) << other;
}

TEST(Server, StartAndStop) {
  TempDir dir;
  const std::string script = dir.file("stop.py");
  // Each signal gets a fresh server. With port 0 the real port is known only from the line on
  // standard output, so the script reads that first, and one answered request proves that the
  // server is up before the signal goes out. Python reports a process killed by a signal as a
  // negative number, such as -15 for SIGTERM, so a 0 means that the server ended by itself. The
  // last part keeps a listening socket open while a server is started on the same port.
  write_file(script, R"(
import socket, subprocess, signal, sys, urllib.request
bin, d = sys.argv[1], sys.argv[2]
for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    p = subprocess.Popen([bin, "--bind", "127.0.0.1:0", "serve", "--storage-mode", "memory"],
                         cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = p.stdout.readline().strip()
    assert line.startswith("listening on http://127.0.0.1:"), line
    port = int(line.rsplit(":", 1)[1])
    assert port != 0
    assert urllib.request.urlopen(f"http://127.0.0.1:{port}/status").status == 200
    p.send_signal(sig)
    print(sig.name, p.wait(20))
busy = socket.socket(); busy.bind(("127.0.0.1", 0)); busy.listen()
port = busy.getsockname()[1]
r = subprocess.run([bin, "--bind", f"127.0.0.1:{port}", "serve"], cwd=d, capture_output=True, text=True, timeout=20)
print("busy", r.returncode, repr(r.stdout), r.stderr.startswith(f"error: bind 127.0.0.1:{port}: "))
)");
  // For the port in use the server must end with 1, print nothing on standard output, where a
  // caller waits for the "listening" line, and name the address in its error.
  EXPECT_EQ(
      command_output(std::string(kPython) + " " + script + " " + tidewing_bin() + " " + dir.path),
      "SIGTERM 0\nSIGINT 0\nSIGHUP 0\nbusy 1 '' True\n");
}

// The wire form of answers without a body of their own (HEAD, "100 Continue"), and a stop
// with two workers: requests in progress on either loop are answered and closed, an idle
// kept-alive connection is closed, the listener goes at once, and the server ends with 0 as
// soon as the last request is answered.
TEST(Server, WireFormAndStopWithRequestsInProgress) {
  TempDir dir;
  const std::string script = dir.file("wire.py");
  // until() reads one byte at a time so that it takes nothing beyond the blank line, and answer()
  // then reads exactly the declared length, which leaves the connection open and idle. The two
  // busy requests send 5 of the form's 24 bytes before SIGTERM and the other 19 after it. The idle
  // connection and the listener are checked in between, while the server still has to run for the
  // unfinished requests. The clock starts after the last answer, so the exit time measures only
  // the end of the process.
  write_file(script, R"(
import socket, subprocess, signal, sys, time
bin, d = sys.argv[1], sys.argv[2]
p = subprocess.Popen([bin, "--bind", "127.0.0.1:0", "serve", "--storage-mode", "memory",
                      "--worker-count", "2"], cwd=d, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, text=True)
port = int(p.stdout.readline().strip().rsplit(":", 1)[1])
def conn(data=b""):
    c = socket.create_connection(("127.0.0.1", port)); c.settimeout(10)
    c.sendall(data)
    return c
def until(c, end):
    out = b""
    while not out.endswith(end):
        b = c.recv(1)
        if not b: break
        out += b
    return out
def rest(c):
    out = b""
    while True:
        b = c.recv(65536)
        if not b: return out
        out += b
def answer(c):
    h = until(c, b"\r\n\r\n")
    n = [int(l.split(b":")[1]) for l in h.split(b"\r\n") if l.lower().startswith(b"content-length:")]
    body = b""
    while len(body) < n[0]:
        body += c.recv(n[0] - len(body))
    return h
def first_line(b): return b.split(b"\r\n", 1)[0].decode()
get = rest(conn(b"GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
head = rest(conn(b"HEAD /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
get_head, get_body = get.split(b"\r\n\r\n", 1)
length = [l for l in get_head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
print("head", head == get_head + b"\r\n\r\n", length == [b"Content-Length: %d" % len(get_body)])
form = b"urls=json://127.0.0.1:9/"
def add(key, more=b""):
    return (b"POST /add/" + key + b" HTTP/1.1\r\nHost: x\r\nContent-Type: "
            b"application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % len(form) + more +
            b"\r\n")
c = conn(add(b"k", b"Expect: 100-continue\r\n"))
print("continue", until(c, b"\r\n\r\n") == b"HTTP/1.1 100 Continue\r\n\r\n")
c.sendall(form)
print("after continue", first_line(until(c, b"\r\n\r\n")))
c.close()
# Connections go to the loops in turn: 1, 0, 1.
busy = [conn(add(b"a") + form[:5]), conn(add(b"b") + form[:5])]
idle = conn(b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n")
print("idle answered", first_line(answer(idle)))
time.sleep(0.3)
p.send_signal(signal.SIGTERM)
time.sleep(0.3)
print("idle closed", rest(idle) == b"")
try:
    socket.create_connection(("127.0.0.1", port), timeout=2).close()
    print("listener", "open")
except ConnectionRefusedError:
    print("listener", "closed")
for c in busy:
    c.sendall(form[5:])
    r = rest(c)
    print("in progress", first_line(r), b"\r\nConnection: close\r\n" in r)
t = time.time()
print("exit", p.wait(10), time.time() - t < 2)
)");
  // HEAD must equal the header block of GET byte for byte, with the length of the body that it
  // leaves out. Both late requests are still answered with 200 but marked for closing, which is
  // what lets the process end within two seconds.
  EXPECT_EQ(
      command_output(std::string(kPython) + " " + script + " " + tidewing_bin() + " " + dir.path),
      "head True True\n"
      "continue True\n"
      "after continue HTTP/1.1 200 OK\n"
      "idle answered HTTP/1.1 200 OK\n"
      "idle closed True\n"
      "listener closed\n"
      "in progress HTTP/1.1 200 OK True\n"
      "in progress HTTP/1.1 200 OK True\n"
      "exit 0 True\n");
}

// With the periodic clean-up off, the temporary files that writes cut short left in the store
// still go, once, at start-up; a fresh one (a write in progress) and other files stay.
TEST(Server, StaleTemporaryFilesGoAtStartUpWithoutTheCleanUp) {
  namespace fs = std::filesystem;
  TempDir cfg;
  // Writes the file first and sets its times afterwards, because writing would make it new again.
  // The age is taken from the system clock, the one that file times are compared with.
  auto touch = [&](const std::string& name, std::chrono::seconds age) {
    write_file(cfg.file(name), "half a configuration");
    const auto t = std::chrono::duration_cast<std::chrono::seconds>(
                       (std::chrono::system_clock::now() - age).time_since_epoch())
                       .count();
    const timeval times[2] = {{t, 0}, {t, 0}};
    // A failed assertion leaves only the lambda, not the test, and is allowed here because the
    // lambda returns nothing.
    ASSERT_EQ(::utimes(cfg.file(name).c_str(), times), 0);
  };
  const auto old = std::chrono::hours(2);
  touch(".team.cfg.3f09a1c2d4e5.tmp", old);
  touch(".team.lock.abcdefabcdef.tmp", old);
  // Named like the stale ones but five minutes old, so only its age can spare it; the age limit
  // lies somewhere between this and two hours.
  touch(".team.cfg.0123456789ab.tmp", std::chrono::minutes(5));
  // As old as the stale files, but its name does not end in ".tmp", so only the name can spare it.
  touch(".tmp_hc", old);
  // The files have to exist before this line, since with pruning off the start is the only time
  // that they are looked for.
  Server s({"--storage-mode", "memory", "--stateful-mode", "simple", "--config-dir", cfg.path,
            "--prune-enabled", "no"});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  // The server may report its port before the clean-up is done, so the test polls every 20 ms for
  // up to 20 s. The steady clock keeps the deadline right if the system time is changed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until &&
         (fs::exists(cfg.file(".team.cfg.3f09a1c2d4e5.tmp")) ||
          fs::exists(cfg.file(".team.lock.abcdefabcdef.tmp"))))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop also ends at the deadline, so these checks decide whether the files really went.
  EXPECT_FALSE(fs::exists(cfg.file(".team.cfg.3f09a1c2d4e5.tmp")));
  EXPECT_FALSE(fs::exists(cfg.file(".team.lock.abcdefabcdef.tmp")));
  // Checked after the wait, because before the clean-up these two would exist whether or not it
  // spares them.
  EXPECT_TRUE(fs::exists(cfg.file(".team.cfg.0123456789ab.tmp")));
  EXPECT_TRUE(fs::exists(cfg.file(".tmp_hc")));
}

}  // namespace server_test
}  // namespace tidewing::test
