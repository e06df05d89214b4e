/*
 * Builds a configuration with two servers, writes it to the temporary directory and runs nginx on
 * it as a child process. Both ports are picked before the text is built, because nginx learns them
 * only from the configuration. Callers look at ready first, which turns true only when both ports
 * accept connections; log_lines() then reads the access log named in that same configuration.
 */
#include "support/nginx.hpp"

#include <sstream>
#include <thread>

namespace tidewing::test {

Nginx::Nginx(const std::string& locations, const std::string& other, const std::string& extra_http,
             const std::string& tls_stem)
    : port(free_port()), port2(free_port()), tls(!tls_stem.empty()) {
  const std::string conf = dir.file("nginx.conf");
  std::ostringstream c;
  // With the daemon and the master process off, nginx stays in the one process that was spawned,
  // so the pid held by proc is the server itself.
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir.file("nginx.pid")
    << ";\nerror_log " << dir.file("error.log") << " warn;\n"
    << "events { worker_connections 1024; }\n"
    << "http {\n"
    << "  log_format reqs '$connection $connection_requests \"$request\" $status';\n"
    << "  access_log " << dir.file("access.log") << " reqs;\n"
    << "  client_body_temp_path " << dir.file("body") << ";\n"
    << "  proxy_temp_path " << dir.file("proxy") << ";\n"
    << "  fastcgi_temp_path " << dir.file("fcgi") << ";\n"
    << "  uwsgi_temp_path " << dir.file("uwsgi") << ";\n"
    << "  scgi_temp_path " << dir.file("scgi") << ";\n"
    << "  default_type text/plain;\n"
    << "  keepalive_requests 100000;\n"
    << extra_http << "\n"
    << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir.path << ";\n"
    << locations << "\n  }\n"
    << "  server {\n    listen 127.0.0.1:" << port2 << (tls ? " ssl" : "") << ";\n    root "
    << dir.path << ";\n"
    << (tls ? "    ssl_certificate " + tls_stem + ".crt;\n    ssl_certificate_key " + tls_stem +
                  ".key;\n"
            : "")
    << other << "\n  }\n"
    << "}\n";
  write_file(conf, c.str());
  if (!have("nginx")) return;
  proc = std::make_unique<Process>(std::vector<std::string>{"nginx", "-p", dir.path, "-c", conf},
                                   dir.file("stderr.log"));
  ready = proc->wait_port(port) && proc->wait_port(port2);
}

// Stops nginx while its directory still exists; dir is destroyed only after this body has run.
Nginx::~Nginx() { proc.reset(); }

std::vector<std::string> Nginx::log_lines() const {
  // nginx writes the line after the response; give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::string> out;
  std::istringstream in(read_file(dir.file("access.log")));
  std::string line;
  // A line such as 7 2 "GET /a HTTP/1.1" 200 is the second request on connection 7 and is kept. A
  // test's own request answered with 400 is dropped along with the probes.
  while (std::getline(in, line)) {
    // The readiness probes connect without a request; nginx logs them as 400 or not at all.
    if (line.find("\"\"") != std::string::npos || line.ends_with(" 400")) continue;
    out.push_back(line);
  }
  return out;
}

}  // namespace tidewing::test
