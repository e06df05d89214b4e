/*
 * Sends one HTTP request and follows its redirects, on connections taken from a pool or newly
 * opened. Each pass of send's outer loop handles one URL: policy check, proxy choice, connection,
 * head exchange, then either the final body or a redirect that changes the URL, method, headers
 * and body for the next pass. The connection moves through these steps by value, and read_body
 * gives it back to the pool when it can serve again. Bytes read beyond the head travel in its
 * leftover queue from the head machine to the body machine.
 */
#include "http/runtime/client/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "http/machine.hpp"
#include "http/wire.hpp"

namespace tidewing::runtime {

namespace {

constexpr std::size_t kInlineBody = 16384;
constexpr std::uint32_t kMaxRedirects = 10;
// A redirect's body is read only so that its connection can be reused, and the outcome of that
// read is ignored.
constexpr std::uint64_t kRedirectDrainLimit = 65536;
// The response head must come whole within one read time-out, as a server's own head must. A
// body may take one read time-out plus one second for every 64 KiB it has brought: a body that
// flows at 64 KiB/s or more is never cut short, a dribbled one ends about one read time-out
// after it began, and the longest a peer can hold a send is the read time-out plus the body
// limit at that rate (16 MiB: 256 s; the few KiB a status-only kind keeps: the read time-out).
constexpr std::uint64_t kBodyBytesPerSecond = 65536;

void remove_headers(HeaderList& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return header_name_equals(h.first, n); });
  });
}

// Compares names byte for byte, so the caller must spell the name as the head stores it. The first
// match is returned.
const std::string* response_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

// verify is part of the key, so a connection opened without certificate checks is not handed to a
// request that asks for them.
PoolKey make_key(const RequestUrl& url, bool verify, const std::optional<ProxyServer>& proxy) {
  PoolKey key{url.host, url.port, url.https, verify, std::nullopt};
  if (proxy) key.proxy = PoolKey::Proxy{proxy->host, proxy->port, proxy->https};
  return key;
}

// Reads one body over the connection (ResponseBodyMachine's limit, keep and budget); puts the
// connection back when it may be reused.
Task<Result<std::string>> read_body(asio::any_io_executor ex, ConnectionPool& pool,
                                    ClientConnection conn, const ResponseHead& head,
                                    std::uint64_t limit, std::uint64_t requested_limit,
                                    std::uint64_t keep = 0, ReplyBudget* budget = nullptr) {
  ResponseBodyMachine machine(head, limit, requested_limit, std::move(conn.leftover), keep, budget);
  PooledHttpConnection transport(ex, conn.core,
                                 ReadDeadline{conn.core->io_timeout, kBodyBytesPerSecond});
  auto body =
      co_await run_exchange(machine, transport, std::span<char>(conn.core->buffer), nullptr);
  // Reuse needs a response whose end is known and was reached. Bytes that remain after the body
  // would be taken for the start of the next response, so a connection with any left is dropped,
  // which closes it.
  if (body && !machine.cut() && !head.close && head.framing != BodyFraming::UntilClose) {
    ByteQueue rest = machine.take_buffer();
    if (rest.empty()) pool.give_back(std::move(conn));
  }
  co_return body;
}

}  // namespace

HttpClient::HttpClient(asio::any_io_executor ex, std::string user_agent, ProxySettings proxies)
    : ex_(std::move(ex)), user_agent_(std::move(user_agent)), proxies_(std::move(proxies)) {}

Task<Result<HttpResponse>> HttpClient::send(const OutgoingRequest& request) {
  using R = Result<HttpResponse>;
  if (auto ok = validate_request_headers(request.headers); !ok) {
    co_return R(std::unexpect, NotifyError::transient("bad request: " + ok.error()));
  }
  auto parsed = parse_request_url(request.url);
  if (!parsed) co_return R(std::unexpect, NotifyError::transient("bad request: " + parsed.error()));
  RequestUrl url = std::move(*parsed);
  HttpMethod method = request.method;
  // The request's own headers serve until a redirect has to change them.
  std::optional<HeaderList> changed_headers;
  const auto headers_now = [&]() -> const HeaderList& {
    return changed_headers ? *changed_headers : request.headers;
  };
  const auto edit_headers = [&]() -> HeaderList& {
    if (!changed_headers) changed_headers = request.headers;
    return *changed_headers;
  };
  SharedBytes body = request.body;
  std::uint32_t redirects = 0;

  const FetchPolicy* policy = request.fetch_policy.get();
  for (;;) {
    // Checked inside the loop, so each redirect target is judged as well as the first URL.
    if (policy && !policy->url_allowed(url))
      co_return R(std::unexpect, fetch_refused(connection_host(url.host)));
    const auto proxy = select_proxy(proxies_, url);
    PoolKey key = make_key(url, request.verify_tls, proxy);
    const auto open = [&]() {
      return open_connection(ex_, tls_, key,
                             OpenRequest{url, proxy, request.connect_timeout, request.read_timeout,
                                         request.verify_tls, policy, &resolver_});
    };
    const std::string_view body_bytes = body ? std::string_view(*body) : std::string_view();
    // An https target is reached through a CONNECT tunnel and gets the same head as without a
    // proxy; only a plain http request hands the proxy to the head writer.
    const ProxyServer* absolute = (proxy && !url.https) ? &*proxy : nullptr;
    const std::string head_bytes =
        write_request_head(user_agent_, method, url, headers_now(), body_bytes, absolute);

    // Under a policy a pooled connection serves only when the lookup it was made from passes;
    // through a proxy the target's lookup is judged afresh, so a new connection is opened.
    std::optional<ClientConnection> conn;
    if (!policy) {
      conn = pool_.checkout(key);
    } else if (!proxy) {
      conn = pool_.checkout(key);
      // An empty lookup list leaves the policy nothing to judge, so it counts as a refusal. The
      // connection itself may still serve requests without this policy, so it goes back to the
      // pool.
      if (conn && (conn->core->looked_up.empty() ||
                   !policy->addresses_allowed(url, conn->core->looked_up))) {
        pool_.give_back(std::move(*conn));
        conn.reset();
      }
    }
    if (!conn) {
      auto opened = co_await open();
      if (!opened) co_return R(std::unexpect, std::move(opened.error()));
      conn.emplace(std::move(*opened));
    }

    ResponseHead head;
    // Two passes at most: both retry conditions need retried to be false.
    for (bool retried = false;; retried = true) {
      // A pooled connection still carries the time-out of its previous request, so it is set again
      // before any I/O.
      conn->core->io_timeout = request.read_timeout;
      std::vector<std::string> writes;
      // A body of up to 16384 bytes shares one write with the head; from 16385 bytes on it gets a
      // write of its own, which avoids growing the head's string by a large body.
      if (body_bytes.size() <= kInlineBody) {
        std::string first = head_bytes;
        first.append(body_bytes);
        writes.push_back(std::move(first));
      } else {
        writes.push_back(head_bytes);
        writes.emplace_back(body_bytes);
      }
      ResponseHeadMachine machine(std::move(writes), std::move(conn->leftover), method);
      PooledHttpConnection transport(ex_, conn->core, ReadDeadline{request.read_timeout});
      auto outcome =
          co_await run_exchange(machine, transport, std::span<char>(conn->core->buffer), nullptr);
      // Saved before the outcome is examined, because the bytes after the head already belong to
      // the body.
      conn->leftover = machine.take_buffer();
      if (!outcome) co_return R(std::unexpect, std::move(outcome.error()));
      bool again = false;
      if (auto* wf = std::get_if<head_outcome::WriteFailed>(&*outcome)) {
        // A failed write on a pooled connection often means that the server closed it while it lay
        // idle, so the request is sent once more, whatever its method. A time-out is not retried,
        // nor is a failure on a new connection.
        if (conn->reused && !retried && wf->error.kind != IoErrorKind::TimedOut) {
          again = true;
        } else {
          co_return R(std::unexpect, io_error_context(wf->error, "send request"));
        }
      } else if (std::holds_alternative<head_outcome::Closed>(*outcome)) {
        // The server may have acted on the request before it closed the connection, so methods
        // whose repetition could apply a change twice are not sent again.
        const bool unsafe = method == HttpMethod::Post || method == HttpMethod::Patch ||
                            method == HttpMethod::Update;
        if (conn->reused && !retried && !unsafe) {
          again = true;
        } else {
          co_return R(std::unexpect,
                      NotifyError::transport_unknown("connection closed before a response"));
        }
      } else {
        head = std::move(std::get<ResponseHead>(*outcome));
        break;
      }
      if (again) {
        conn.reset();
        auto opened = co_await open();
        if (!opened) co_return R(std::unexpect, std::move(opened.error()));
        conn.emplace(std::move(*opened));
      }
    }

    // Redirects.
    const bool redirect_status = head.status == 301 || head.status == 302 || head.status == 303 ||
                                 head.status == 307 || head.status == 308;
    // Stays empty when redirects are not followed, no target can be resolved, or ten were already
    // followed; the redirect response is then returned like any other.
    std::optional<RequestUrl> next;
    if (request.follow_redirects && redirects < kMaxRedirects && redirect_status) {
      if (const auto* location = response_header(head.headers, "location")) {
        next = resolve_redirect_url(url, *location);
      }
    }
    if (next) {
      (void)co_await read_body(ex_, pool_, std::move(*conn), head, kRedirectDrainLimit, 0);
      // A POST answered with 301 becomes a GET without a body, whereas a PUT answered with 301
      // stays a PUT. 307 and 308 keep both method and body.
      const bool to_get =
          ((head.status == 301 || head.status == 302) && method == HttpMethod::Post) ||
          (head.status == 303 && method != HttpMethod::Get && method != HttpMethod::Head);
      if (to_get) {
        method = HttpMethod::Get;
        body.reset();
        remove_headers(edit_headers(),
                       {"content-type", "content-length", "content-encoding", "transfer-encoding"});
      }
      // Credentials given for one origin must not reach another. Since the edited headers serve
      // all later passes, a redirect back to the first origin goes without them too.
      if (!same_origin(url, *next)) {
        remove_headers(edit_headers(), {"authorization", "cookie", "cookie2", "proxy-authorization",
                                        "www-authenticate"});
      }
      remove_headers(edit_headers(), {"referer"});
      if (auto referer = referer_url(url, *next))
        edit_headers().emplace_back("Referer", std::move(*referer));
      // Replaced only now, because the origin and referer steps above compare the old URL with the
      // new one.
      url = std::move(*next);
      ++redirects;
      continue;
    }

    auto got =
        co_await read_body(ex_, pool_, std::move(*conn), head, request.body_limit,
                           request.body_limit, request.body_keep, request.reply_budget.get());
    if (!got) co_return R(std::unexpect, std::move(got.error()));
    HttpResponse response;
    response.status = head.status;
    response.headers = std::move(head.headers);
    response.body = std::move(*got);
    co_return response;
  }
}

}  // namespace tidewing::runtime
