// coturn on this machine, in the test-support library (compiled with the tools).
#include "support/turn_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/limits.hpp"
#include "system/posix_linux.hpp"
#include "trust/host.hpp"

namespace zelk::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProgram = "/usr/bin/turnserver";
constexpr const char* kRealm = "zelk.test";
// Each server takes a block of ports: the listening port first, its relay
// ports after it. The blocks lie below Linux's ephemeral ports, so that no
// outgoing socket holds one by chance. A test program makes many sessions,
// and an allocation its peer left without a refresh holds its port until its
// lifetime ends.
constexpr std::uint16_t kBlock = 256;
constexpr std::uint16_t kFirstPort = 20000;
constexpr std::uint16_t kBlocks = 46;
// The longest allocation lifetime the server grants, in seconds.
constexpr int kAllocationLifetime = 120;
constexpr int kAttempts = 8;

std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string random_secret() {
  std::array<unsigned char, 24> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes");
  std::string hex;
  for (const unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

using system::posix::UniqueFd;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Whether nothing holds the port on 127.0.0.1 for UDP or TCP. The check binds
// without SO_REUSEPORT, so it also sees a coturn that took the port with it.
bool port_free(std::uint16_t port) {
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return false;
    }
  }
  return true;
}

// A block of ports this process holds against every other user of this
// support on the machine: coturn binds with SO_REUSEPORT, so two servers
// would share one port silently. The hold is a name in the abstract socket
// namespace, which the kernel gives back when the process ends.
struct PortBlock {
  UniqueFd hold;
  std::uint16_t first = 0;
};

std::optional<PortBlock> take_port_block(std::mt19937& random) {
  std::uniform_int_distribution<int> pick(0, kBlocks - 1);
  for (int tries = 0; tries < 4 * kBlocks; ++tries) {
    const auto first = static_cast<std::uint16_t>(kFirstPort + kBlock * pick(random));
    UniqueFd hold(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (hold.get() < 0) return std::nullopt;
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    const std::string text = fmt::format("zelk-test-turn-{}", first);
    std::memcpy(name.sun_path + 1, text.data(), text.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
    if (::bind(hold.get(), reinterpret_cast<const sockaddr*>(&name), length) != 0) continue;
    if (!port_free(first)) continue;
    return PortBlock{std::move(hold), first};
  }
  return std::nullopt;
}

// Where the relay listens and relays: the address an engine binds by default.
// libnice ties each host candidate's socket to its interface
// (IP_UNICAST_IF), so a host on the machine's network address cannot reach a
// relay on 127.0.0.1: its packets leave through the network card. The
// machine's own address is reached from loopback sockets too. Without a route
// off the machine, loopback.
std::string relay_address() {
  const auto found = host::local_ipv4();
  if (!found || found->is_loopback() || found->is_unspecified()) return "127.0.0.1";
  return found->to_string();
}

// Sends a STUN binding request to the port and waits a moment for its
// answer; whether one came (the relay refuses requests without credentials,
// so an error answer counts).
bool stun_answers(std::uint16_t port) {
  const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback(port);
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  // Binding request, no attributes, the magic cookie, a transaction ID.
  std::array<unsigned char, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  if (RAND_bytes(request.data() + 8, 12) != 1) return false;
  if (::send(fd.get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return false;
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 200) != 1) return false;
  std::array<unsigned char, 512> answer{};
  const ssize_t got = ::recv(fd.get(), answer.data(), answer.size(), 0);
  // A binding response, success or error, with our transaction ID.
  return got >= 20 && answer[0] == 0x01 && (answer[1] == 0x01 || answer[1] == 0x11) &&
         std::memcmp(answer.data() + 8, request.data() + 8, 12) == 0;
}

}  // namespace

signal::from_broker::TurnCredentials turn_rest_credentials(const TurnRelay& relay, std::string_view device_id,
                                                           std::uint32_t ttl_seconds,
                                                           std::chrono::system_clock::time_point now) {
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + ttl_seconds;
  std::string username = fmt::format("{}:{}", expiry, device_id);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  std::size_t mac_size = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, relay.secret.data(), relay.secret.size(),
                reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac.data(), mac.size(),
                &mac_size) == nullptr) {
    throw std::runtime_error("HMAC-SHA1 failed");
  }
  return {{relay.url}, std::move(username), base64(mac.data(), mac_size), ttl_seconds};
}

struct TurnServer::Impl {
  std::optional<TempDir> owned_folder;
  fs::path folder;
  PortBlock block;
  std::string address;
  TurnRelay relay;
  pid_t owner = ::getpid();

  // The process and the thread that started it and reaps it: a child that
  // asks to die with its parent dies when that thread ends, so the thread
  // lives exactly as long as the server.
  pid_t pid = -1;
  std::thread reaper;
  std::mutex mutex;
  std::condition_variable exited_changed;
  bool exited = false;  // under `mutex`

  fs::path log() const { return folder / "turnserver.log"; }

  // Writes the configuration (the secret stays out of the command line, which
  // every user of the machine can read) and starts coturn on the block.
  //
  // On the machine's network address others can send to the relay. They get
  // nothing from it: every request, binding requests too, needs credentials
  // made with a secret that only this process holds, and even with them the
  // relay forwards only to this machine's own addresses.
  void start(std::uint16_t first) {
    const fs::path config = folder / "turnserver.conf";
    std::string listen = "listening-ip=127.0.0.1\n";
    if (address != "127.0.0.1") listen += fmt::format("listening-ip={}\n", address);
    const std::string text = fmt::format(
        "{}relay-ip={}\nlistening-port={}\nmin-port={}\nmax-port={}\n"
        "use-auth-secret\nstatic-auth-secret={}\nrealm={}\nsecure-stun\n"
        "denied-peer-ip=0.0.0.0-255.255.255.255\nallowed-peer-ip=127.0.0.1\nallowed-peer-ip={}\n"
        "no-tls\nno-dtls\nno-cli\nno-rfc5780\nallow-loopback-peers\nrelay-threads=1\nverbose\n"
        "max-allocate-lifetime={}\n"
        "log-file={}\nsimple-log\nno-stdout-log\npidfile={}\nuserdb={}\n",
        listen, address, first, first + 1, first + kBlock - 1, relay.secret, kRealm, address,
        kAllocationLifetime, log().string(), (folder / "turnserver.pid").string(), (folder / "turndb").string());
    {
      const UniqueFd fd(::open(config.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!fd || !system::posix::write_all(fd.get(), text)) {
        throw std::runtime_error("cannot write the TURN server's configuration");
      }
    }
    std::error_code ec;
    fs::remove(log(), ec);
    const std::string output = (folder / "output.txt").string();
    std::vector<std::string> args{kProgram, "-c", config.string()};
    std::promise<pid_t> started;
    auto started_pid = started.get_future();
    {
      std::lock_guard lock(mutex);
      exited = false;
    }
    reaper = std::thread([this, args, output, started = std::move(started)]() mutable {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const pid_t child = ::fork();
      if (child == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        const int out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (null_fd >= 0) ::dup2(null_fd, 0);
        if (out_fd >= 0) {
          ::dup2(out_fd, 1);
          ::dup2(out_fd, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      // Here too, so that the group exists before anyone signals it.
      if (child > 0) ::setpgid(child, child);
      // Nothing on this thread's stack owns memory while it waits: in a
      // process forked from this one the thread is gone, and a leak check
      // there would take what only its stack held for lost.
      std::vector<char*>().swap(argv);
      started.set_value(child);
      if (child > 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
      }
      {
        std::lock_guard lock(mutex);
        exited = true;
      }
      exited_changed.notify_all();
    });
    pid = started_pid.get();
    if (pid < 0) {
      reaper.join();
      throw std::runtime_error("fork failed");
    }
  }

  bool has_exited() {
    std::lock_guard lock(mutex);
    return exited;
  }

  // Whether the server answered within the limit (it may also have ended).
  bool wait_ready(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (has_exited()) return false;
      if (stun_answers(block.first)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void stop() {
    if (pid <= 0) return;
    // Signalled only while not yet reaped, so the number is still ours.
    std::unique_lock lock(mutex);
    if (!exited) ::kill(-pid, SIGTERM);
    if (!exited_changed.wait_for(lock, 5s, [&] { return exited; })) {
      ::kill(-pid, SIGKILL);
      exited_changed.wait(lock, [&] { return exited; });
    }
    lock.unlock();
    reaper.join();
    pid = -1;
  }
};

TurnServer::TurnServer(fs::path folder) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  if (folder.empty()) {
    s.owned_folder.emplace();
    folder = s.owned_folder->path();
  }
  fs::create_directories(folder);
  s.folder = folder;
  s.relay.secret = random_secret();
  s.address = relay_address();
  std::mt19937 random(std::random_device{}());
  std::string why = "no free ports";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto block = take_port_block(random);
    if (!block) break;
    s.block = std::move(*block);
    s.relay.url = fmt::format("turn:{}:{}?transport=udp", s.address, s.block.first);
    s.start(s.block.first);
    if (s.wait_ready(allowing(kProgramStart))) {
      // coturn has read its configuration; the secret need not stay on disk.
      std::error_code ec;
      fs::remove(s.folder / "turnserver.conf", ec);
      return;
    }
    // Someone outside this support took the port meanwhile, or coturn failed:
    // another block, unless it cannot start at all.
    s.stop();
    why = read_file(s.log());
    if (why.empty()) why = read_file(s.folder / "output.txt");
    if (why.size() > 2000) why = why.substr(why.size() - 2000);
    if (!installed()) break;
  }
  throw std::runtime_error("the TURN server did not start: " + why);
}

TurnServer::~TurnServer() {
  // A forked child that exits through static destructors leaves its parent's
  // server alone: the reaper thread is not in the child (its joinable thread
  // object, destroyed, would end the child with std::terminate), and the
  // folder with coturn's database and log is the parent's. Nothing of it is
  // destroyed here; the pointer keeps it reachable for a leak check.
  if (impl_->owner != ::getpid()) {
    [[maybe_unused]] static Impl* left_to_the_parent = nullptr;
    left_to_the_parent = impl_.release();
    return;
  }
  impl_->stop();
}

bool TurnServer::installed() { return ::access(kProgram, X_OK) == 0; }

const TurnServer* TurnServer::shared() {
  static const std::unique_ptr<TurnServer> server = []() -> std::unique_ptr<TurnServer> {
    if (!installed()) {
      std::fputs("coturn is not installed: sessions get relay servers that do not answer\n", stderr);
      return nullptr;
    }
    try {
      return std::make_unique<TurnServer>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return nullptr;
    }
  }();
  return server.get();
}

std::uint16_t TurnServer::port() const { return impl_->block.first; }
const std::string& TurnServer::address() const { return impl_->address; }
std::string TurnServer::url() const { return impl_->relay.url; }
const TurnRelay& TurnServer::relay() const { return impl_->relay; }

signal::from_broker::TurnCredentials TurnServer::credentials(std::string_view device_id,
                                                             std::uint32_t ttl_seconds) const {
  return turn_rest_credentials(impl_->relay, device_id, ttl_seconds);
}

std::string TurnServer::log_text() const { return read_file(impl_->log()); }
const fs::path& TurnServer::folder() const { return impl_->folder; }
pid_t TurnServer::pid() const { return impl_->pid; }

}  // namespace zelk::test
