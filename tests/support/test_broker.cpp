// The test broker, in the test-support library.
#include "support/test_broker.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace zelk::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Device IDs count up from here when no ID was set with assign_next_id: the first new key gets
// "100000001", the next "100000002". A key seen before keeps the ID it got, through `ids`.
constexpr std::uint64_t kFirstId = 100000001;
// How long handed-out relay credentials stay valid.
constexpr std::uint32_t kTurnTtlSeconds = 600;

// --- The test CA and the server certificate ---

struct PkeyFree {
  // The deleters let keys and certificates be freed on every path out of the constructor,
  // including when `check` throws halfway through building a certificate.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Every OpenSSL step below goes through here, so any failure ends the broker's constructor with
// "test broker: <step> failed".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("test broker: {} failed", what));
}

// An EC key on the P-256 curve, used both for the CA and for the server certificate; a null result
// throws.
Pkey make_key() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// `value` is in OpenSSL's extension config syntax, such as "critical,CA:TRUE". `ctx` must already
// name the issuer and subject, because "hash" and "keyid:always" are worked out from them.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

bool is_ipv4(std::string_view host) {
  error_code ec;
  asio::ip::make_address_v4(host, ec);
  return !ec;
}

// A CA certificate when `issuer` is null, else a server certificate for `hosts`.
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* signer,
                      const std::vector<std::string>& hosts, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate allocation");
  X509* x = cert.get();
  // The value 2 is zero-based and gives an X.509 v3 certificate, which is required for the
  // extensions added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from one hour before now until one day after now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                             -1, 0);
  // With no issuer the certificate is self-issued: its issuer name is its own subject.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // For the CA, `x` is both issuer and subject, so its authority data comes from itself.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  add_extension(x, &ctx, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_extension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(x, &ctx, NID_authority_key_identifier, "keyid:always");
    add_extension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, &ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(x, &ctx, NID_ext_key_usage, "serverAuth");
    std::string names;
    for (const auto& host : hosts) {
      if (!names.empty()) names += ',';
      names += (is_ipv4(host) ? "IP:" : "DNS:") + host;
    }
    if (!names.empty()) add_extension(x, &ctx, NID_subject_alt_name, names);
  }
  // The constructor passes the CA key as `signer` for both certificates, so the CA is self-signed
  // and the server certificate is signed by the CA.
  check(X509_sign(x, signer, EVP_sha256()) > 0, "certificate signing");
  return cert;
}

// Writes into a memory BIO. `data` points into the BIO, so the text is copied into the string
// before the BIO is freed.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM writing");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// --- One connection ---

struct Frame {
  // Text and Binary go out as data frames. Close runs the WebSocket close handshake and ends the
  // writer. Drop cuts the socket with no close frame. Each kind waits its turn in the queue behind
  // earlier frames.
  enum class Kind { Text, Binary, Close, Drop } kind;
  std::string data;
};

// Lives on the broker's thread, shared by its reading and writing coroutines
// and (weakly) by the ID table.
struct Connection {
  // The base class hides whether the stream under the WebSocket is TLS or plain TCP, so routing
  // and `by_id` can handle both alike.
  virtual ~Connection() = default;
  // Queues a frame for the writer; frames go out in order.
  virtual void enqueue(Frame frame) = 0;
  // Closes the socket at once, without a close frame.
  virtual void cut() = 0;

  // A copy of the broker's script taken when the connection is accepted. Calling set_script later
  // changes only connections accepted after that.
  BrokerScript script;
  std::optional<signal::Nonce> nonce;  // the challenge sent, if any
  // Becomes true only after a Register message passes every check in handle_registration.
  bool registered = false;
  // Set once by finish. After that `find` no longer returns this connection, and the writer exits
  // when its queue is empty.
  bool ended = false;
  std::string id;
  identity::PublicKey public_key{};
};

// A compile-time test that lets `serve` run the TLS handshake only for TLS streams.
template <class T>
struct is_tls : std::false_type {};
template <class T>
struct is_tls<ssl::stream<T>> : std::true_type {};

template <class Next>
struct ConnectionOf final : Connection {
  // The wake timer starts out expiring at the end of time, so the writer's wait on it lasts until
  // something cancels it.
  template <class... Args>
  explicit ConnectionOf(asio::any_io_executor ex, Args&&... args)
      : ws(std::forward<Args>(args)...), wake(ex, asio::steady_timer::time_point::max()) {}

  // Everything runs on the broker's single thread. The writer checks the queue before it waits, so
  // a cancel sent while it is busy writing is harmless.
  void enqueue(Frame frame) override {
    queue.push_back(std::move(frame));
    wake.cancel();
  }

  // Errors are ignored. Reads and writes still pending on the socket then finish with an error,
  // which ends `serve`'s read loop and the writer.
  void cut() override {
    error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  websocket::stream<Next> ws;
  std::deque<Frame> queue;
  asio::steady_timer wake;  // cancelled whenever the queue grows or the connection ends
};

}  // namespace

struct TestBroker::Impl {
  explicit Impl(BrokerOptions opts) : options(std::move(opts)) {}

  // --- Shared with the test's threads, under `mutex` ---
  mutable std::mutex mutex;
  // `update` signals this after each change to `records`; wait_until sleeps on it.
  mutable std::condition_variable changed;
  BrokerScript script;
  std::optional<signal::from_broker::TurnCredentials> turn;  // set_turn_credentials
  // IDs are added by hold_turn_requests and checked in `route` for every turn_request.
  std::set<std::string> hold_turn;  // devices whose turn_request is left unanswered
  // Lets a key that registers again, even on a new connection, get back the ID it had before.
  std::map<identity::PublicKey, std::string> ids;
  // Used for the next new key only, then cleared.
  std::optional<std::string> next_assigned;
  std::uint64_t next_number = kFirstId;
  BrokerRecords records;

  // --- Fixed after the constructor ---
  BrokerOptions options;
  std::string ca_pem;
  std::uint16_t port = 0;
  std::optional<ssl::context> tls;

  // --- Only on the broker's thread ---
  std::map<std::string, std::weak_ptr<Connection>, std::less<>> by_id;
  // Every accepted connection, kept so `stop` can cut them all. Entries are never removed, but
  // expired ones are simply skipped.
  std::vector<std::weak_ptr<Connection>> all;

  asio::io_context io;
  // Keeps `io.run` from returning while there is briefly no work, until `stop` resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  // Atomic because `stop` and `on_thread` can be called from test threads.
  std::atomic<bool> stopped{false};

  // Runs `f` on the records while holding the lock, then wakes waiters after the lock is released.
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f(records);
    }
    changed.notify_all();
  }

  // Returns null when the ID is unknown, when the connection is gone, or when it has ended.
  // Callers take null to mean "not reachable".
  std::shared_ptr<Connection> find(std::string_view id) {
    const auto it = by_id.find(id);
    if (it == by_id.end()) return nullptr;
    auto conn = it->second.lock();
    if (!conn || conn->ended) return nullptr;
    return conn;
  }

  // Locked because `ids` and `next_assigned` are also changed from test threads. For example,
  // after assign_next_id("7") the next unseen key gets "7", and the key after that gets the next
  // number.
  std::string id_for(const identity::PublicKey& key) {
    std::lock_guard lock(mutex);
    if (const auto it = ids.find(key); it != ids.end()) return it->second;
    std::string id;
    if (next_assigned) {
      id = std::move(*next_assigned);
      next_assigned.reset();
    } else {
      id = std::to_string(next_number++);
    }
    ids.emplace(key, id);
    return id;
  }

  // Whether to go on reading from the connection.
  bool handle(const std::shared_ptr<Connection>& conn, signal::ToBroker message) {
    if (!conn->registered) return handle_registration(conn, message);
    update([&](BrokerRecords& r) { r.received.push_back({conn->id, message}); });
    route(*conn, std::move(message));
    return true;
  }

  // Any other message sent before registration is recorded with an empty ID and otherwise ignored.
  // Checks run in this order: a scripted rejection comes first, then a missing challenge, then the
  // protocol version, then the signature over the nonce.
  bool handle_registration(const std::shared_ptr<Connection>& conn, const signal::ToBroker& message) {
    const auto* reg = std::get_if<signal::to_broker::Register>(&message);
    if (!reg) {
      update([&](BrokerRecords& r) { r.received.push_back({"", message}); });
      return true;
    }
    std::optional<std::string> refusal = conn->script.reject_with;
    if (!refusal) {
      if (!conn->nonce) {
        refusal = "no challenge was sent";
      } else if (reg->version != signal::kProtocolVersion) {
        refusal = "unsupported protocol version";
      } else {
        const auto proof = signal::registration_proof(*conn->nonce);
        if (crypto_sign_verify_detached(reg->signature.data(), proof.data(), proof.size(),
                                        reg->public_key.data()) != 0) {
          refusal = "the signature does not verify";
        }
      }
    }
    // A refused client gets Rejected and then a close frame. Reading goes on, so the client's
    // close is still seen.
    if (refusal) {
      conn->enqueue(text_of(signal::from_broker::Rejected{*refusal}));
      conn->enqueue(Frame{Frame::Kind::Close, {}});
      return true;
    }
    // On success the client's key is tied to its ID and Registered is queued to it before the
    // registration is recorded.
    conn->registered = true;
    conn->public_key = reg->public_key;
    conn->id = id_for(reg->public_key);
    by_id[conn->id] = conn;
    conn->enqueue(text_of(signal::from_broker::Registered{conn->id}));
    update([&](BrokerRecords& r) {
      r.registrations.push_back({conn->id, reg->public_key, reg->version, reg->app_version});
    });
    // Returning false makes `serve` stop reading without ending the connection, so nothing more
    // from this client is read or answered.
    return conn->script.answer_pings;
  }

  // When the broker was given a TURN relay (not on Windows), the credentials are REST-style ones
  // for this device. Otherwise the defaults are used.
  signal::from_broker::TurnCredentials fresh_turn_credentials(std::string_view device_id) const {
#ifndef _WIN32
    if (options.turn_relay) return turn_rest_credentials(*options.turn_relay, device_id, kTurnTtlSeconds);
#endif
    return TestBroker::default_turn_credentials(device_id);
  }

  // Throws when a message cannot be serialised. It is used both on the broker's thread and on
  // callers' threads.
  static Frame text_of(const signal::FromBroker& message) {
    auto text = signal::from_broker_text(message);
    if (!text) throw std::runtime_error("test broker: unwritable message: " + text.error().text());
    return Frame{Frame::Kind::Text, std::move(*text)};
  }

  // A message for a missing, gone or ended target is dropped without notice.
  void relay(const std::string& to, const signal::FromBroker& message) {
    if (auto target = find(to)) target->enqueue(text_of(message));
  }

  // Each relayed message goes out with the sender's ID in place of the target ID. The sender's key
  // is added for session requests, session-seen messages and answers.
  void route(Connection& from, signal::ToBroker message) {
    namespace to = signal::to_broker;
    namespace in = signal::from_broker;
    std::visit(
        [&](auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, to::SessionRequest>) {
            if (find(m.to)) {
              relay(m.to, in::SessionRequest{from.id, from.public_key, std::move(m.attestation)});
            } else {
              // Nobody is registered under that ID: the viewer learns it at once.
              from.enqueue(text_of(in::SessionAnswer{m.to, {}, signal::decision::Unreachable{}}));
            }
          } else if constexpr (std::is_same_v<T, to::SessionSeen>) {
            relay(m.to, in::SessionSeen{from.id, from.public_key, std::move(m.attestation)});
          } else if constexpr (std::is_same_v<T, to::SessionAnswer>) {
            relay(m.to, in::SessionAnswer{from.id, from.public_key, std::move(m.decision)});
          } else if constexpr (std::is_same_v<T, to::Auth>) {
            relay(m.to, in::Auth{from.id, m.stage, std::move(m.data)});
          } else if constexpr (std::is_same_v<T, to::Cancel>) {
            relay(m.to, in::Cancel{from.id});
          } else if constexpr (std::is_same_v<T, to::Offer>) {
            relay(m.to, in::Offer{from.id, std::move(m.sdp)});
          } else if constexpr (std::is_same_v<T, to::Answer>) {
            relay(m.to, in::Answer{from.id, std::move(m.sdp)});
          } else if constexpr (std::is_same_v<T, to::Ice>) {
            relay(m.to, in::Ice{from.id, std::move(m.candidate)});
          } else if constexpr (std::is_same_v<T, to::TurnRequest>) {
            // Both values are copied under the lock, so the credentials are serialised and queued
            // after the lock is released. A held device gets no answer. Credentials set by the
            // test take the place of fresh ones.
            bool held = false;
            std::optional<signal::from_broker::TurnCredentials> credentials;
            {
              std::lock_guard lock(mutex);
              held = hold_turn.contains(from.id);
              credentials = turn;
            }
            if (held) return;
            if (!credentials) credentials = fresh_turn_credentials(from.id);
            from.enqueue(text_of(*credentials));
          } else if constexpr (std::is_same_v<T, to::Report>) {
            from.enqueue(text_of(in::Reported{}));
          }
          // register again and session_ended are only recorded.
        },
        message);
  }

  // --- Coroutines on the broker's thread ---

  asio::awaitable<void> accept_loop() {
    // Ends when accepting fails, which is what closing the acceptor in `stop` causes.
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      update([](BrokerRecords& r) { ++r.connections; });
      // Each connection takes its own snapshot of the script as it is accepted.
      BrokerScript s;
      {
        std::lock_guard lock(mutex);
        s = script;
      }
      if (tls) {
        auto conn = std::make_shared<ConnectionOf<ssl::stream<beast::tcp_stream>>>(io.get_executor(),
                                                                                   std::move(socket), *tls);
        conn->script = std::move(s);
        all.push_back(conn);
        spawn(serve(conn));
      } else {
        auto conn = std::make_shared<ConnectionOf<beast::tcp_stream>>(io.get_executor(), std::move(socket));
        conn->script = std::move(s);
        all.push_back(conn);
        spawn(serve(conn));
      }
    }
  }

  // The completion handler swallows any exception from a coroutine, so one failing connection does
  // not stop the io_context.
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), [](std::exception_ptr) {});
  }

  // The steps run in order: TLS handshake, then reading the HTTP upgrade request, recording its
  // headers, an optional refusal, the WebSocket accept, the opening frames, starting the writer,
  // and finally reading messages until an error occurs.
  template <class Next>
  asio::awaitable<void> serve(std::shared_ptr<ConnectionOf<Next>> conn) {
    auto& ws = conn->ws;
    error_code ec;
    if constexpr (is_tls<Next>::value) {
      co_await ws.next_layer().async_handshake(ssl::stream_base::server,
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
      finish(*conn);
      co_return;
    }
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(ws.next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      finish(*conn);
      co_return;
    }
    std::map<std::string, std::string> headers;
    for (const auto& field : request) {
      std::string name(field.name_string());
      // Header names are stored in lowercase so tests can look them up without caring about case.
      // A header that appears twice keeps its last value.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      headers[name] = std::string(field.value());
    }
    update([&](BrokerRecords& r) { r.upgrades.push_back(std::move(headers)); });

    // A scripted refusal answers 403 with "Connection: close" and shuts the socket. No WebSocket
    // is ever set up.
    if (conn->script.refuse_upgrade) {
      http::response<http::string_body> refusal{http::status::forbidden, request.version()};
      refusal.set(http::field::connection, "close");
      refusal.prepare_payload();
      co_await http::async_write(ws.next_layer(), refusal, asio::redirect_error(asio::use_awaitable, ec));
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      finish(*conn);
      co_return;
    }

    // The handshake must finish within the kHandOff allowance. There is no idle timeout and the
    // server sends no keep-alive pings.
    ws.set_option(websocket::stream_base::timeout{allowing(kHandOff), websocket::stream_base::none(), false});
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      finish(*conn);
      co_return;
    }
    // Counted as it arrives: the client may have gone before an answer could.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) update([](BrokerRecords& r) { ++r.close_frames; });
    });

    // Opening text takes the place of the challenge. No nonce is stored then, so any Register is
    // refused with "no challenge was sent" unless the script rejects it first.
    if (conn->script.opening_text) {
      conn->enqueue(Frame{Frame::Kind::Text, *conn->script.opening_text});
    } else if (conn->script.send_challenge) {
      signal::Nonce nonce{};
      randombytes_buf(nonce.data(), nonce.size());
      conn->nonce = nonce;
      conn->enqueue(text_of(signal::from_broker::Challenge{nonce}));
    }
    // The close frame is queued after any opening frame, so the client receives the opening frame
    // first.
    if (conn->script.close_after_challenge) conn->enqueue(Frame{Frame::Kind::Close, {}});
    // The writer starts only after the opening frames are queued. That means they are the first
    // frames sent.
    spawn(write_loop(conn));

    for (;;) {
      beast::flat_buffer frame;
      co_await ws.async_read(frame, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // Binary frames from the client are ignored and not counted.
      if (!ws.got_text()) continue;
      auto message = signal::parse_to_broker(beast::buffers_to_string(frame.data()));
      if (!message) {
        update([](BrokerRecords& r) { ++r.unreadable_frames; });
        continue;
      }
      // Leaves the connection without calling finish, so it counts as neither ended nor closed.
      if (!handle(conn, std::move(*message))) co_return;  // stays open, unread
    }
    finish(*conn);
  }

  // Sends the queue in order. When the queue is empty it waits on `wake` and returns only once the
  // connection has ended. A cancelled wait sets `ec` to an aborted error, which the `continue`
  // throws away.
  template <class Next>
  asio::awaitable<void> write_loop(std::shared_ptr<ConnectionOf<Next>> conn) {
    auto& ws = conn->ws;
    error_code ec;
    for (;;) {
      if (conn->queue.empty()) {
        if (conn->ended) co_return;
        conn->wake.expires_at(asio::steady_timer::time_point::max());
        co_await conn->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      Frame frame = std::move(conn->queue.front());
      conn->queue.pop_front();
      // The scripted delay comes before every frame, close and drop frames included.
      if (conn->script.answer_delay.count() > 0) {
        asio::steady_timer delay(io, conn->script.answer_delay);
        co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      switch (frame.kind) {
        case Frame::Kind::Text:
        case Frame::Kind::Binary:
          ws.text(frame.kind == Frame::Kind::Text);
          co_await ws.async_write(asio::buffer(frame.data), asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Frame::Kind::Close:
          // The writer stops after the close handshake. The reader then sees the socket end and
          // calls finish.
          co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
          co_return;
        case Frame::Kind::Drop:
          conn->cut();
          finish(*conn);
          co_return;
      }
      // A failed write stops the writer. Frames still in the queue are never sent.
      if (ec) co_return;
    }
  }

  // Safe to call more than once; only the first call counts toward `ended`. It is a template so
  // the timer of the concrete type can be reached. Cancelling the timer lets a waiting writer see
  // `ended` and exit.
  template <class C>
  void finish(C& conn) {
    if (conn.ended) return;
    conn.ended = true;
    if constexpr (!std::is_same_v<C, Connection>) conn.wake.cancel();
    update([](BrokerRecords& r) { ++r.ended; });
  }

  // Runs `action` on the broker's thread and waits for it.
  bool on_thread(std::function<bool()> action) {
    if (stopped) return false;
    std::promise<bool> done;
    auto result = done.get_future();
    asio::post(io, [&] { done.set_value(action()); });
    return result.get();
  }

  // Returns false when no live, registered connection has this ID. The frame goes out behind any
  // frames already queued for that connection.
  bool push(std::string_view id, Frame frame) {
    return on_thread([&] {
      auto conn = find(id);
      if (!conn) return false;
      conn->enqueue(std::move(frame));
      return true;
    });
  }
};

// libsodium must be set up before the nonces and signature checks run. With TLS, a self-signed CA
// (serial 1) signs a server certificate (serial 2) for the configured hosts. Clients trust it
// through `ca_pem`.
TestBroker::TestBroker(BrokerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (sodium_init() < 0) throw std::runtime_error("test broker: libsodium could not be initialised");
  Impl& b = *impl_;
  if (b.options.tls) {
    Pkey ca_key = make_key();
    Cert ca = make_certificate(ca_key.get(), "zelk test CA", nullptr, ca_key.get(), {}, 1);
    Pkey server_key = make_key();
    Cert server = make_certificate(server_key.get(), "zelk test broker", ca.get(), ca_key.get(),
                                   b.options.certificate_hosts, 2);
    b.ca_pem = pem_of(ca.get());
    b.tls.emplace(ssl::context::tls_server);
    check(SSL_CTX_use_certificate(b.tls->native_handle(), server.get()) == 1, "server certificate");
    check(SSL_CTX_use_PrivateKey(b.tls->native_handle(), server_key.get()) == 1, "server key");
  }
  // Port 0 lets the operating system pick a free port on the loopback address. The chosen port is
  // read back on the next line.
  b.acceptor.emplace(b.io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  b.port = b.acceptor->local_endpoint().port();
  b.work.emplace(b.io.get_executor());
  b.spawn(b.accept_loop());
  // `b` lives inside the heap-allocated Impl, so its address stays valid for the thread until
  // `stop` joins it.
  b.thread = std::thread([&b] { b.io.run(); });
}

TestBroker::~TestBroker() { stop(); }

void TestBroker::stop() {
  Impl& b = *impl_;
  // Repeat calls, including the one from the destructor, do nothing.
  if (b.stopped) return;
  // Every socket closes now, each without a close frame; the coroutines that
  // still wait on them go with the context.
  b.on_thread([&b] {
    error_code ec;
    b.acceptor->close(ec);
    for (const auto& weak : b.all) {
      if (auto conn = weak.lock()) conn->cut();
    }
    return true;
  });
  // This is set only after the cut has run, because on_thread refuses to run once `stopped` is
  // true.
  b.stopped = true;
  b.work.reset();
  // Stopping the context leaves pending coroutines unfinished. They are destroyed with the
  // io_context.
  b.io.stop();
  if (b.thread.joinable()) b.thread.join();
}

std::uint16_t TestBroker::port() const { return impl_->port; }

std::string TestBroker::url() const { return url_on(impl_->options.tls ? "localhost" : "127.0.0.1"); }

std::string TestBroker::url_on(std::string_view host) const {
  return fmt::format("{}://{}:{}/v1/ws", impl_->options.tls ? "wss" : "ws", host, impl_->port);
}

const std::string& TestBroker::ca_pem() const { return impl_->ca_pem; }

void TestBroker::set_script(BrokerScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

void TestBroker::hold_turn_requests(std::string id) {
  std::lock_guard lock(impl_->mutex);
  impl_->hold_turn.insert(std::move(id));
}

void TestBroker::set_turn_credentials(signal::from_broker::TurnCredentials credentials) {
  std::lock_guard lock(impl_->mutex);
  impl_->turn = std::move(credentials);
}

void TestBroker::assign_next_id(std::string id) {
  std::lock_guard lock(impl_->mutex);
  impl_->next_assigned = std::move(id);
}

BrokerRecords TestBroker::records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

// The predicate is checked under the lock first and again after each change. It returns false if
// the predicate is still false when `limit` runs out.
bool TestBroker::wait_until(const std::function<bool(const BrokerRecords&)>& done,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return done(impl_->records); });
}

// Waits for at least `count` registrations in total, counted since the broker started.
bool TestBroker::wait_registrations(std::size_t count) const {
  return wait_until([count](const BrokerRecords& r) { return r.registrations.size() >= count; });
}

bool TestBroker::wait_received(std::size_t count) const {
  return wait_until([count](const BrokerRecords& r) { return r.received.size() >= count; });
}

// The message is serialised on the caller's thread, so an unwritable message throws before
// anything is queued.
bool TestBroker::send(std::string_view id, const signal::FromBroker& message) {
  return impl_->push(id, Impl::text_of(message));
}

bool TestBroker::send_text(std::string_view id, std::string text) {
  return impl_->push(id, Frame{Frame::Kind::Text, std::move(text)});
}

bool TestBroker::send_binary(std::string_view id, std::string bytes) {
  return impl_->push(id, Frame{Frame::Kind::Binary, std::move(bytes)});
}

// Both close and drop wait behind frames already queued for that connection, so earlier sends
// still go out first.
bool TestBroker::close(std::string_view id) { return impl_->push(id, Frame{Frame::Kind::Close, {}}); }

bool TestBroker::drop(std::string_view id) { return impl_->push(id, Frame{Frame::Kind::Drop, {}}); }

signal::from_broker::TurnCredentials TestBroker::default_turn_credentials(std::string_view device_id) {
#ifndef _WIN32
  if (const TurnServer* server = TurnServer::shared()) return server->credentials(device_id, kTurnTtlSeconds);
#else
  (void)device_id;
#endif
  return {{"turn:127.0.0.1:3478?transport=udp"}, "test-user", "test-password", kTurnTtlSeconds};
}

}  // namespace zelk::test
