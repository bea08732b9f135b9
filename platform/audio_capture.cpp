/*
 * Opens a capture of program sound for a chosen set of processes. The PipeWire way is tried first:
 * start() connects, creates a private sink and waits until its input ports are known, while
 * registry callbacks on the loop thread record clients, streams and ports. Nearly every such
 * record ends in relink(), which goes over what is known so far and adds the links still missing,
 * so announcements about streams may come in any order. The process behind a stream is compared
 * with the target by walking up its parents in /proc. If the PipeWire start fails, a PulseAudio
 * server is looked for and its default monitor is used.
 */
#include "platform/audio_capture.h"

#include <fmt/format.h>
#include <pipewire/pipewire.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace zorvel::audio {
namespace {

// A process tree deeper than this is not followed (a loop in /proc cannot happen, but a bound
// keeps the walk cheap whatever the system says).
constexpr int kMaxTreeDepth = 128;
// How long the private sink may take to appear with its ports.
constexpr int kSinkReadyMs = 2000;

// The whole text has to be a decimal number that fits: "42" gives 42, while "42a" (stops early),
// "-1", an empty text and "4294967296" (one too large) give none.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The parent of a process: field 4 of /proc/<pid>/stat, read after the command name's closing
// parenthesis (the name itself may hold blanks and parentheses).
std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The last parenthesis is the one that closes the name, even if the name holds some. In "42 (a)
  // b) S 7 42" it is at index 8, so the parent field starts at index 8 + 4 = 12 and reads 7.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 > line.size()) return std::nullopt;
  std::string_view rest(line);
  rest.remove_prefix(close + 4);  // ") S "
  const auto blank = rest.find(' ');
  return parse_u32(rest.substr(0, blank));
}

// Tries the socket by connecting and hanging up at once; nothing is sent. A socket file left
// behind by a dead server refuses the connection, so the file's mere presence does not count.
bool connectable_unix_socket(const std::string& path) {
  sockaddr_un address{};
  // A path as long as sun_path is refused too: the copy below leaves out the terminating zero and
  // relies on the zeroed structure to supply it, which takes one spare byte.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// A PulseAudio server answers on PULSE_SERVER's socket, else on the user's runtime socket.
bool pulseaudio_running() {
  // When the variable is set it decides alone, and the runtime socket is not looked at.
  // "unix:/tmp/p" is tried as "/tmp/p"; a server in another form counts as running if the text is
  // not empty, without a connection being tried.
  if (auto server = env_text("PULSE_SERVER")) {
    constexpr std::string_view kUnix = "unix:";
    if (server->starts_with(kUnix)) return connectable_unix_socket(server->substr(kUnix.size()));
    return !server->empty();
  }
  auto runtime = env_text("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return false;
  return connectable_unix_socket(*runtime + "/pulse/native");
}

// Captures may be opened more than once and from several threads; the flag lets one call do the
// setup while the others wait for it to finish.
void init_pipewire_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

const char* lookup(const spa_dict* props, const char* key) {
  return props != nullptr ? spa_dict_lookup(props, key) : nullptr;
}

// A missing property and one that is not a plain number look the same to the caller: none.
std::optional<std::uint32_t> lookup_u32(const spa_dict* props, const char* key) {
  const char* value = lookup(props, key);
  if (value == nullptr) return std::nullopt;
  return parse_u32(value);
}

}  // namespace

// The program's pid wins over the interface's: (500, 900) includes the tree of 500, (0, 900)
// excludes the tree of 900, and (0, none) takes everything.
CaptureTarget capture_target(std::uint32_t audio_pid, std::optional<std::uint32_t> ui_pid) {
  if (audio_pid != 0) return {CaptureTarget::Mode::IncludeTree, audio_pid};
  if (ui_pid) return {CaptureTarget::Mode::ExcludeTree, *ui_pid};
  return {CaptureTarget::Mode::Everything, 0};
}

// Climbs from pid to its parent until root is met. With 300 started by 200 and 200 by 100, root
// 100 is found on the third pass. A process that has ended has no readable parent and counts as
// outside the tree.
bool in_process_tree(std::uint32_t pid, std::uint32_t root) {
  for (int depth = 0; depth < kMaxTreeDepth && pid > 1; ++depth) {
    if (pid == root) return true;
    auto parent = parent_of(pid);
    if (!parent) return false;
    pid = *parent;
  }
  // The loop stops before comparing pid 1, so this line answers for a root of 1, and also for the
  // process reached when the depth limit ends the walk.
  return pid == root;
}

// The PipeWire side: one connection on its own loop thread, a private null sink created through
// that connection (object.linger=false: it lives exactly as long as the connection), and a
// registry watch that links the output ports of every chosen program stream to the sink, channel
// by channel (mono to both). Everything below the lock belongs to the loop thread.
class PipeWireTap {
 public:
  static Result<std::unique_ptr<PipeWireTap>> start(const CaptureTarget& target);
  ~PipeWireTap();
  PipeWireTap(const PipeWireTap&) = delete;
  PipeWireTap& operator=(const PipeWireTap&) = delete;

  const std::string& sink_name() const { return sink_name_; }
  std::size_t linked_streams() const;

 private:
  explicit PipeWireTap(const CaptureTarget& target) : target_(target) {}

  // What is known of one program stream. The process comes from the node itself when it names one,
  // otherwise through its client, which may become known later.
  struct Node {
    std::optional<std::uint32_t> client;
    std::optional<std::uint32_t> pid;
    std::optional<bool> wanted;  // decided once the process is known
  };
  // The registry tells a client's process only once the client is bound and its info read.
  struct ClientWatch {
    // PipeWire keeps the addresses of the listener and the events table, so a watch must stay
    // where it was allocated until its hook is removed; that is why the map holds it by pointer.
    PipeWireTap* tap = nullptr;
    std::uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    pw_client_events events{};
  };
  struct Port {
    std::uint32_t node = 0;
    bool output = false;
    std::string channel;
  };

  static void on_global(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                        std::uint32_t version, const spa_dict* props);
  static void on_global_remove(void* data, std::uint32_t id);
  static void on_done(void* data, std::uint32_t id, int seq);
  static void on_client_info(void* data, const pw_client_info* info);
  void watch_client(std::uint32_t id);
  static void on_error(void* data, std::uint32_t id, int seq, int res, const char* message);

  bool wanted(Node& node);
  void relink();
  void link(std::uint32_t output_node, std::uint32_t output_port, std::uint32_t input_port);
  // The inputs are keyed by channel name, so two entries mean two different channels, the FL and
  // FR the sink is created with. link() reads sink_id_ without a check and depends on this having
  // been true.
  bool sink_ready() const { return sink_id_ && sink_inputs_.size() >= 2; }

  CaptureTarget target_;
  std::string sink_name_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_proxy* sink_ = nullptr;
  spa_hook core_listener_{};
  spa_hook registry_listener_{};
  pw_core_events core_events_{};
  pw_registry_events registry_events_{};

  // The number of the latest sync request. A done event with another number belongs to something
  // else and must not end the wait in start().
  int pending_seq_ = -1;
  bool synced_ = false;
  std::optional<std::string> sink_error_;
  std::optional<std::uint32_t> sink_id_;
  std::map<std::string, std::uint32_t> sink_inputs_;  // channel -> input port
  // Filled from the client's announcement when that already names the process, or later from its
  // info.
  std::map<std::uint32_t, std::uint32_t> clients_;    // client -> process
  std::map<std::uint32_t, std::unique_ptr<ClientWatch>> client_watches_;
  std::map<std::uint32_t, Node> streams_;  // program output streams
  // Ports of all nodes are kept, not just those of chosen streams, since a port cannot be judged
  // until its node and process are known.
  std::map<std::uint32_t, Port> ports_;
  // (output port, input port) -> our link, and the stream node it serves.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<pw_proxy*, std::uint32_t>> links_;
};

Result<std::unique_ptr<PipeWireTap>> PipeWireTap::start(const CaptureTarget& target) {
  init_pipewire_once();
  std::unique_ptr<PipeWireTap> tap(new PipeWireTap(target));
  // The process id keeps the name apart from that of another running instance. on_global()
  // recognises the sink by this name.
  tap->sink_name_ = fmt::format("zorvel-capture-{}", ::getpid());
  tap->loop_ = pw_thread_loop_new("zorvel-audio", nullptr);
  if (tap->loop_ == nullptr)
    return fail(os_error(errno).context("could not start the PipeWire loop"));
  tap->context_ = pw_context_new(pw_thread_loop_get_loop(tap->loop_), nullptr, 0);
  if (tap->context_ == nullptr)
    return fail(os_error(errno).context("could not create a PipeWire context"));
  // From here on callbacks can run on the loop thread, so the calls that follow are made with the
  // loop locked.
  if (pw_thread_loop_start(tap->loop_) < 0) return fail("could not start the PipeWire loop");

  pw_thread_loop_lock(tap->loop_);
  // Declared after tap, so on every return it lets go of the lock before tap is destroyed. The
  // destructor takes the lock itself and then stops the thread, which must not be done while the
  // lock is held.
  struct Unlock {
    pw_thread_loop* loop;
    ~Unlock() { pw_thread_loop_unlock(loop); }
  } unlock{tap->loop_};

  tap->core_ =
      pw_context_connect(tap->context_, pw_properties_new(PW_KEY_APP_NAME, "zorvel", nullptr), 0);
  if (tap->core_ == nullptr) return fail(os_error(errno).context("no PipeWire server"));

  // The events tables are members because PipeWire stores a pointer to them, not a copy; they have
  // to live as long as the listeners.
  tap->core_events_.version = PW_VERSION_CORE_EVENTS;
  tap->core_events_.done = &PipeWireTap::on_done;
  tap->core_events_.error = &PipeWireTap::on_error;
  pw_core_add_listener(tap->core_, &tap->core_listener_, &tap->core_events_, tap.get());

  tap->registry_ = pw_core_get_registry(tap->core_, PW_VERSION_REGISTRY, 0);
  if (tap->registry_ == nullptr) return fail(os_error(errno).context("no PipeWire registry"));
  tap->registry_events_.version = PW_VERSION_REGISTRY_EVENTS;
  tap->registry_events_.global = &PipeWireTap::on_global;
  tap->registry_events_.global_remove = &PipeWireTap::on_global_remove;
  pw_registry_add_listener(tap->registry_, &tap->registry_listener_, &tap->registry_events_,
                           tap.get());

  // Never a default candidate: the session manager ranks sinks by priority.session (a sink
  // without one counts as -1), and a sink of ours chosen as the default would take the user's
  // sound away from the user's own output.
  pw_properties* props = pw_properties_new(
      "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, tap->sink_name_.c_str(),
      PW_KEY_NODE_DESCRIPTION, "zorvel capture", PW_KEY_MEDIA_CLASS, "Audio/Sink", "audio.position",
      "[ FL FR ]", PW_KEY_OBJECT_LINGER, "false", "priority.session", "-1000000", "node.virtual",
      "true", nullptr);
  tap->sink_ = static_cast<pw_proxy*>(pw_core_create_object(
      tap->core_, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
  pw_properties_free(props);
  if (tap->sink_ == nullptr)
    return fail(os_error(errno).context("could not create the capture sink"));

  // Round trips until the sink and its two input ports are announced.
  timespec deadline{};
  // One absolute deadline for all the round trips together, so repeated syncs cannot stretch the
  // wait beyond kSinkReadyMs.
  pw_thread_loop_get_time(tap->loop_, &deadline, std::int64_t{kSinkReadyMs} * SPA_NSEC_PER_MSEC);
  // A finished round trip shows that earlier requests were handled, not that the ports have been
  // announced, so another one is made until they are. The lock is held between clearing synced_
  // and storing the new number, so the answer cannot be handled too early.
  while (!tap->sink_ready() && !tap->sink_error_) {
    tap->synced_ = false;
    tap->pending_seq_ = pw_core_sync(tap->core_, PW_ID_CORE, 0);
    while (!tap->synced_ && !tap->sink_error_) {
      // Waiting gives up the lock, which is what lets the callbacks run. The loop around it checks
      // the flags again because a wake-up alone does not say which of them changed.
      if (pw_thread_loop_timed_wait_full(tap->loop_, &deadline) != 0) {
        return fail("the PipeWire server did not answer");
      }
    }
  }
  if (tap->sink_error_)
    return fail(Error(*tap->sink_error_).context("could not create the capture sink"));
  return tap;
}

// Also runs for a tap that start() gave up halfway, hence the null checks. Links, watches, the
// registry and the sink go first, since their proxies belong to the core connection that is closed
// after them.
PipeWireTap::~PipeWireTap() {
  if (loop_ != nullptr) {
    pw_thread_loop_lock(loop_);
    for (auto& [ports, link] : links_) pw_proxy_destroy(link.first);
    links_.clear();
    for (auto& [id, watch] : client_watches_) {
      // Hooks are taken out before the proxy goes, so no event can reach a watch that is being
      // freed.
      spa_hook_remove(&watch->listener);
      pw_proxy_destroy(watch->proxy);
    }
    client_watches_.clear();
    if (registry_ != nullptr) {
      spa_hook_remove(&registry_listener_);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    if (sink_ != nullptr) pw_proxy_destroy(sink_);
    if (core_ != nullptr) {
      spa_hook_remove(&core_listener_);
      pw_core_disconnect(core_);
    }
    // The lock has to be released first: stopping waits for the loop thread to finish, and that
    // thread may need the lock to do so. The context is destroyed after the thread has stopped but
    // before the loop it was built on.
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
  }
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

// Counts streams, not links: a stereo stream and a mono one hold two links each, four in all, yet
// give 2.
std::size_t PipeWireTap::linked_streams() const {
  pw_thread_loop_lock(loop_);
  std::set<std::uint32_t> nodes;
  for (const auto& [ports, link] : links_) nodes.insert(link.second);
  pw_thread_loop_unlock(loop_);
  return nodes.size();
}

void PipeWireTap::on_done(void* data, std::uint32_t id, int seq) {
  auto* tap = static_cast<PipeWireTap*>(data);
  if (id != PW_ID_CORE || seq != tap->pending_seq_) return;
  tap->synced_ = true;
  pw_thread_loop_signal(tap->loop_, false);
}

void PipeWireTap::on_error(void* data, std::uint32_t id, int, int res, const char* message) {
  auto* tap = static_cast<PipeWireTap*>(data);
  // Only the sink's own failure matters to the start; a refused link leaves that stream out.
  if (tap->sink_ == nullptr || id != pw_proxy_get_id(tap->sink_)) return;
  // The result is a negative errno value, so it is negated to get its text when the server sends
  // no message.
  tap->sink_error_ = message != nullptr && *message != '\0' ? message : os_error_text(-res);
  pw_thread_loop_signal(tap->loop_, false);
}

// A link needs the stream, its process, its ports and the sink's inputs, and any of these may be
// the last to arrive. So each client, node or port leads to relink(), while other kinds of object
// return early.
void PipeWireTap::on_global(void* data, std::uint32_t id, std::uint32_t, const char* type,
                            std::uint32_t, const spa_dict* props) {
  auto* tap = static_cast<PipeWireTap*>(data);
  const std::string_view kind = type != nullptr ? type : "";
  if (kind == PW_TYPE_INTERFACE_Client) {
    if (auto pid = lookup_u32(props, PW_KEY_APP_PROCESS_ID)) tap->clients_[id] = *pid;
    tap->watch_client(id);
  } else if (kind == PW_TYPE_INTERFACE_Node) {
    const char* name = lookup(props, PW_KEY_NODE_NAME);
    const char* media = lookup(props, PW_KEY_MEDIA_CLASS);
    if (name != nullptr && name == tap->sink_name_) {
      tap->sink_id_ = id;
    } else if (media != nullptr && std::string_view(media) == "Stream/Output/Audio") {
      // PulseAudio-API clients carry the process on the node; native ones only on the client.
      tap->streams_[id] = Node{lookup_u32(props, PW_KEY_CLIENT_ID),
                               lookup_u32(props, PW_KEY_APP_PROCESS_ID), std::nullopt};
    }
  } else if (kind == PW_TYPE_INTERFACE_Port) {
    auto node = lookup_u32(props, PW_KEY_NODE_ID);
    const char* direction = lookup(props, PW_KEY_PORT_DIRECTION);
    const char* channel = lookup(props, PW_KEY_AUDIO_CHANNEL);
    if (node && direction != nullptr) {
      Port port{*node, std::string_view(direction) == "out", channel != nullptr ? channel : ""};
      // Only the sink's input ports are targets; its monitor ports are outputs and are left out
      // here. The sink's node must already be known for its ports to be recognised.
      if (tap->sink_id_ && *node == *tap->sink_id_ && !port.output) {
        tap->sink_inputs_[port.channel] = id;
      }
      tap->ports_[id] = std::move(port);
    }
  } else {
    return;
  }
  tap->relink();
}

// The event gives a number but no kind, so the number is looked for in every table. Leaving an
// entry behind would be harmful, because the server may give the same number to a new object.
void PipeWireTap::on_global_remove(void* data, std::uint32_t id) {
  auto* tap = static_cast<PipeWireTap*>(data);
  tap->clients_.erase(id);
  if (auto watch = tap->client_watches_.find(id); watch != tap->client_watches_.end()) {
    spa_hook_remove(&watch->second->listener);
    pw_proxy_destroy(watch->second->proxy);
    tap->client_watches_.erase(watch);
  }
  tap->streams_.erase(id);
  tap->ports_.erase(id);
  for (auto it = tap->sink_inputs_.begin(); it != tap->sink_inputs_.end();) {
    it = it->second == id ? tap->sink_inputs_.erase(it) : std::next(it);
  }
  for (auto it = tap->links_.begin(); it != tap->links_.end();) {
    // A link goes when either of its ports or its stream node goes. Dropping the entry also lets
    // relink() make the link anew if matching ports appear later.
    const bool gone = it->first.first == id || it->first.second == id || it->second.second == id;
    if (!gone) {
      ++it;
      continue;
    }
    pw_proxy_destroy(it->second.first);
    it = tap->links_.erase(it);
  }
}

void PipeWireTap::watch_client(std::uint32_t id) {
  // When everything is captured the process does not matter, so no client is bound. A client
  // already watched is not bound twice.
  if (target_.mode == CaptureTarget::Mode::Everything || client_watches_.contains(id)) return;
  auto watch = std::make_unique<ClientWatch>();
  watch->tap = this;
  watch->id = id;
  watch->proxy = static_cast<pw_proxy*>(
      pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
  if (watch->proxy == nullptr) return;
  watch->events.version = PW_VERSION_CLIENT_EVENTS;
  watch->events.info = &PipeWireTap::on_client_info;
  // The listener is given the address of the heap object, which stays the same when the pointer is
  // moved into the map below.
  pw_proxy_add_object_listener(watch->proxy, &watch->listener, &watch->events, watch.get());
  client_watches_[id] = std::move(watch);
}

// This usually comes after the client's streams were announced, so streams left undecided for lack
// of a process get another chance through relink().
void PipeWireTap::on_client_info(void* data, const pw_client_info* info) {
  auto* watch = static_cast<ClientWatch*>(data);
  if (info == nullptr) return;
  if (auto pid = lookup_u32(info->props, PW_KEY_APP_PROCESS_ID)) {
    watch->tap->clients_[watch->id] = *pid;
    watch->tap->relink();
  }
}

// Decides once per stream and remembers the answer, so /proc is not walked at every registry
// event. For target 100 and a stream of its child 300, IncludeTree gives true and ExcludeTree
// false.
bool PipeWireTap::wanted(Node& node) {
  if (node.wanted) return *node.wanted;
  std::optional<std::uint32_t> pid = node.pid;
  if (!pid && node.client) {
    auto client = clients_.find(*node.client);
    if (client != clients_.end()) pid = client->second;
  }
  switch (target_.mode) {
    case CaptureTarget::Mode::Everything:
      node.wanted = true;
      break;
    case CaptureTarget::Mode::IncludeTree:
      if (!pid) return false;  // perhaps its client is announced later
      node.wanted = in_process_tree(*pid, target_.pid);
      break;
    case CaptureTarget::Mode::ExcludeTree:
      // An unknown process is left undecided, not taken as wanted: linking it now could let in
      // sound of the very tree to be kept out. Nothing is stored, so the next relink() asks again.
      if (!pid) return false;
      node.wanted = !in_process_tree(*pid, target_.pid);
      break;
  }
  return *node.wanted;
}

// Can be called at any time and as often as needed: it does nothing before the sink is ready, and
// link() skips pairs already joined.
void PipeWireTap::relink() {
  if (!sink_ready()) return;
  for (const auto& [port_id, port] : ports_) {
    if (!port.output) continue;
    // Output ports of nodes that are not program streams, such as the private sink's own monitor,
    // are not in streams_ and so are passed over.
    auto stream = streams_.find(port.node);
    if (stream == streams_.end() || !wanted(stream->second)) continue;
    if (port.channel == "MONO") {
      for (const auto& [channel, input] : sink_inputs_) link(port.node, port_id, input);
      continue;
    }
    // Channels are joined by equal name, FL to FL and FR to FR. A channel the sink does not have,
    // such as FC, gets no link.
    auto input = sink_inputs_.find(port.channel);
    if (input != sink_inputs_.end()) link(port.node, port_id, input->second);
  }
}

// Asks the server to join one output port to one input port of the sink. To be called only once
// the sink is ready, as relink() makes sure.
void PipeWireTap::link(std::uint32_t output_node, std::uint32_t output_port,
                       std::uint32_t input_port) {
  const auto key = std::make_pair(output_port, input_port);
  if (links_.contains(key)) return;
  pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", output_node);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", output_port);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", *sink_id_);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", input_port);
  auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
      core_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
  pw_properties_free(props);
  // The proxy is kept because destroying it is how the link is later taken down. If none was made,
  // the pair stays unrecorded and the next relink() tries it again.
  if (proxy != nullptr) links_[key] = {proxy, output_node};
}

AudioCapture::AudioCapture(SoundServer server, std::string sink, std::unique_ptr<PipeWireTap> tap)
    : server_(server), sink_(std::move(sink)), tap_(std::move(tap)) {}
// Defaulted here and not in the header, where PipeWireTap is only declared: destroying the owned
// tap needs its full type.
AudioCapture::AudioCapture(AudioCapture&&) noexcept = default;
AudioCapture& AudioCapture::operator=(AudioCapture&&) noexcept = default;
AudioCapture::~AudioCapture() = default;

// Without a tap, as with PulseAudio, there are no links to count.
std::size_t AudioCapture::linked_streams() const { return tap_ ? tap_->linked_streams() : 0; }

Result<AudioCapture> open_audio_capture(const CaptureTarget& target) {
  auto tap = PipeWireTap::start(target);
  if (tap) {
    // The name is copied out first because sink_name() refers to a string inside the tap, which is
    // handed over in the next statement.
    std::string name = (*tap)->sink_name();
    return AudioCapture(SoundServer::PipeWire, std::move(name), std::move(*tap));
  }
  // Reached after any failure of the PipeWire start, a timeout included. The target has no effect
  // on this path, since the default monitor carries the whole mix.
  if (pulseaudio_running())
    return AudioCapture(SoundServer::PulseAudio, "@DEFAULT_MONITOR@", nullptr);
  return fail(std::string(kNoSoundServer));
}

}  // namespace zorvel::audio
