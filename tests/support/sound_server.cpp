/*
 * Starts private sound servers for tests, plays tones into them and measures what reaches a sink.
 * A server keeps its runtime, config and state folders under its own directory, and its env() is
 * what points players and recorders at it instead of at the user's sound server. The recording
 * code asks for interleaved stereo at 48 kHz and keeps the first channel, from which tone_level
 * reads the strength of one frequency. Recording applies the given environment to the whole test
 * process, so the order in which clients connect matters.
 */
#include "tests/support/sound_server.h"

#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace zorvel::test {
namespace {

constexpr auto kReadyLimit = std::chrono::seconds(15);
// PipeWire's clients get this long on their first start and the full kReadyLimit on their second.
// With up to 15 seconds for the core's socket, a start that fails takes about 15 + 8 + 15 = 38
// seconds.
constexpr auto kFirstTry = std::chrono::seconds(8);

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Polls `pactl info` until the user's sink is the default: then the session manager runs and
// has chosen it, and clients are routed.
// Nothing when ready within the limit, else what `pactl` said last.
std::optional<std::string> ready_within(const EnvChanges& env, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    // The call has its own limit, so a pactl that hangs overruns the deadline by a few seconds at
    // most instead of blocking the test.
    ChildOptions options{.env = env, .timeout = std::chrono::seconds(5)};
    auto info = run_child("/usr/bin/pactl", {"info"}, options);
    if (info.status == 0 &&
        info.out.find(std::string("Default Sink: ") + kUserSink) != std::string::npos) {
      return std::nullopt;
    }
    last = info.out + info.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

void wait_until_ready(const EnvChanges& env, const std::string& what) {
  if (auto last = ready_within(env, kReadyLimit)) {
    throw std::runtime_error(what + " did not become ready: " + *last);
  }
}

constexpr const char* kNullSinkConf = R"(context.objects = [
  { factory = adapter
    args = {
      factory.name = support.null-audio-sink
      node.name = "user-speakers"
      node.description = "User speakers"
      media.class = Audio/Sink
      audio.position = [ FL FR ]
      monitor.channel-volumes = true
      # It drives the graph, as a sound card would: streams then run at the device's pace
      # from their first buffer instead of the fallback driver's.
      priority.driver = 1000
      priority.session = 1000
    }
  }
]
)";

// WirePlumber 0.4 ends without a D-Bus session bus unless the monitors and the portal that need
// one are off.
constexpr const char* kWirePlumberMain = R"(alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
)";
constexpr const char* kWirePlumberBluetooth = "bluez_monitor.enabled = false\n";

}  // namespace

// Changes the test process itself, and the change stays after the call. A name without a value is
// removed, not set to an empty text.
void apply_env(const EnvChanges& env) {
  for (const auto& [name, value] : env) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

PipeWireServer::PipeWireServer() {
  const std::filesystem::path root(dir_.path());
  std::filesystem::create_directories(root / "run");
  // The runtime folder has to be private to its owner, and chmod sets that mode whatever the umask
  // is.
  chmod((root / "run").c_str(), 0700);
  std::filesystem::create_directories(root / "state");
  // The servers read their configuration as they start, so these files must be in place before the
  // first process runs.
  write_file(root / "config/pipewire/pipewire.conf.d/10-user-speakers.conf", kNullSinkConf);
  write_file(root / "config/wireplumber/main.lua.d/60-headless.lua", kWirePlumberMain);
  write_file(root / "config/wireplumber/bluetooth.lua.d/60-headless.lua", kWirePlumberBluetooth);
  const auto environment = env();
  pipewire_ = std::make_unique<Background>("pipewire", std::vector<std::string>{}, environment);
  // The session manager and the PulseAudio front end connect to the core's socket.
  const auto socket = root / "run/pipewire-0";
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  // Running out of time here raises nothing by itself: without the core the clients cannot become
  // ready, and the checks below report it.
  while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto start_clients = [&] {
    // The old pair must end before the new one starts. Plain assignment would build the new
    // process first and release the old one after it, so two front ends would compete for the same
    // socket. On the first call both resets do nothing.
    pulse_.reset();
    wireplumber_.reset();
    wireplumber_ =
        std::make_unique<Background>("wireplumber", std::vector<std::string>{}, environment);
    pulse_ =
        std::make_unique<Background>("pipewire-pulse", std::vector<std::string>{}, environment);
  };
  start_clients();
  // On a loaded machine the PulseAudio front end now and then never starts serving (pactl is
  // refused for good); the clients get a second start before the server counts as failed.
  if (!ready_within(environment, kFirstTry)) return;
  // The output has to be taken now, because start_clients releases the processes that hold it.
  const std::string first = pulse_->err() + wireplumber_->err();
  start_clients();
  if (auto last = ready_within(environment, kReadyLimit)) {
    throw std::runtime_error("PipeWire did not become ready: " + *last + " (first start: " + first +
                             ")");
  }
}

PipeWireServer::~PipeWireServer() {
  // Clients first, the core last.
  pulse_.reset();
  wireplumber_.reset();
  pipewire_.reset();
}

// Clients look for their sockets in the runtime folder, unless PIPEWIRE_REMOTE or PULSE_SERVER
// names another server, so both are removed. Removing the bus address keeps the session's D-Bus
// out as well.
EnvChanges PipeWireServer::env() const {
  const std::filesystem::path root(dir_.path());
  return {{"XDG_RUNTIME_DIR", (root / "run").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_STATE_HOME", (root / "state").string()},
          {"PIPEWIRE_REMOTE", std::nullopt},
          {"PULSE_SERVER", std::nullopt},
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
}

void PipeWireServer::use_in_process() const { apply_env(env()); }

PulseAudioServer::PulseAudioServer() {
  const std::filesystem::path root(dir_.path());
  std::filesystem::create_directories(root / "run");
  chmod((root / "run").c_str(), 0700);
  std::filesystem::create_directories(root / "state");
  std::filesystem::create_directories(root / "config");
  // With -n the default startup script is skipped, so the modules listed here make up the server.
  // An idle time of -1 keeps it running while no client is connected. The null sink is the one
  // sink loaded, which makes it the default that wait_until_ready looks for.
  server_ = std::make_unique<Background>(
      "pulseaudio",
      std::vector<std::string>{"-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                               "-L", "module-native-protocol-unix", "-L",
                               fmt::format("module-null-sink sink_name={}", kUserSink), "-L",
                               fmt::format("module-default-device-restore")},
      env());
  wait_until_ready(env(), "PulseAudio");
}

PulseAudioServer::~PulseAudioServer() { server_.reset(); }

// HOME moves too, since PulseAudio can also look for its files under the home folder.
EnvChanges PulseAudioServer::env() const {
  const std::filesystem::path root(dir_.path());
  return {{"XDG_RUNTIME_DIR", (root / "run").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_STATE_HOME", (root / "state").string()},
          {"HOME", root.string()},
          {"PIPEWIRE_REMOTE", std::nullopt},
          {"PULSE_SERVER", std::nullopt},
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
}

void PulseAudioServer::use_in_process() const { apply_env(env()); }

namespace {

// Gives one shell line that starts a player per tone in the background. The closing wait keeps the
// shell alive as long as its players; without tones the shell ends at once.
std::string players_script(const std::vector<TonePlayers::Tone>& tones) {
  std::string script;
  for (const auto& tone : tones) {
    std::string sink = tone.api == PlayerApi::Pulse ? "pulsesink" : "pipewiresink";
    if (tone.period_ms > 0 && tone.api == PlayerApi::Pulse) {
      // pulsesink counts in microseconds: a period of 10 ms gives latency-time=10000 and
      // buffer-time=20000, a buffer of two periods.
      sink += fmt::format(" latency-time={} buffer-time={}", tone.period_ms * 1000,
                          tone.period_ms * 2000);
    } else if (tone.period_ms > 0) {
      // PipeWire takes the period as frames over the rate: 10 ms gives 480/48000. The single
      // quotes keep the shell from interpreting the parentheses.
      sink += fmt::format(" 'stream-properties=props,node.latency=(string){}/48000'",
                          tone.period_ms * 48);
    }
    script += fmt::format(
        "gst-launch-1.0 -q audiotestsrc is-live=true wave={} volume={} freq={} ! "
        "audio/x-raw,channels=2 ! {} & ",
        tone.wave, tone.volume, tone.hz, sink);
  }
  return script + "wait";
}

}  // namespace

TonePlayers::TonePlayers(const std::vector<Tone>& tones, const EnvChanges& env)
    : shell_("/bin/sh", {"-c", players_script(tones)}, env) {}

// Blocks until enough sound has come or until five seconds past the length asked for. The result
// can thus be short, or even empty, when the sink delivers little, and slightly long because the
// last buffer is taken whole.
std::vector<float> capture_sink_monitor(const std::string& sink, std::chrono::milliseconds length,
                                        const EnvChanges& env) {
  apply_env(env);
  const std::string description = fmt::format(
      "pipewiresrc target-object={} stream-properties=props,stream.capture.sink=true "
      "always-copy=true do-timestamp=true ! audioconvert ! audioresample ! "
      "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
      "appsink name=out sync=false",
      sink);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr) {
    std::string text = error != nullptr ? error->message : "parse failed";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error(text);
  }
  if (error != nullptr) g_error_free(error);
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // There are 48 samples to a millisecond at 48 kHz, so 500 ms asks for 24000.
  const size_t wanted = static_cast<size_t>(48 * length.count());
  std::vector<float> samples;
  const auto deadline = std::chrono::steady_clock::now() + length + std::chrono::seconds(5);
  while (samples.size() < wanted && std::chrono::steady_clock::now() < deadline) {
    // The 100 ms limit returns control to the loop, so the deadline is still checked when no sound
    // arrives.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 100 * GST_MSECOND);
    if (sample == nullptr) continue;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const auto* frames = reinterpret_cast<const float*>(map.data);
      // Stepping by two keeps the first channel of each stereo frame. The bound leaves out a
      // trailing half frame: of 5 floats, those at 0 and 2 are taken.
      for (size_t i = 0; i + 1 < map.size / sizeof(float); i += 2) samples.push_back(frames[i]);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  return samples;
}

// The appsink callback appends to the recording on a streaming thread and stop() takes it, both
// under the mutex. The callback holds a bare pointer to this state, so it must outlive the running
// pipeline.
struct MonitorRecorder::State {
  GstElement* pipeline = nullptr;
  std::mutex mutex;
  Recording recording;
};

namespace {

GstFlowReturn on_monitor_sample(GstAppSink* sink, gpointer data) {
  auto& state = *static_cast<MonitorRecorder::State*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  // A buffer without a timestamp is left out whole, because its samples could not be placed in
  // time. A timestamp counts from the pipeline's base time, so adding the two gives the time on
  // the clock.
  if (buffer != nullptr && GST_BUFFER_PTS_IS_VALID(buffer) &&
      gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    // The system clock is the monotonic clock, as steady_clock is.
    const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(
        GST_BUFFER_PTS(buffer) + gst_element_get_base_time(GST_ELEMENT(sink))));
    const auto* frames = reinterpret_cast<const float*>(map.data);
    std::lock_guard lock(state.mutex);
    // The stamp pairs the index of the buffer's first sample with its time, so it must be added
    // before the samples. With buffers of 480 frames the stamps sit at 0, 480, 960 and so on.
    state.recording.stamps.emplace_back(state.recording.samples.size(), at);
    for (size_t i = 0; i + 1 < map.size / sizeof(float); i += 2) {
      state.recording.samples.push_back(frames[i]);
    }
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

}  // namespace

MonitorRecorder::MonitorRecorder(const std::string& sink, const EnvChanges& env, PlayerApi api)
    : state_(std::make_unique<State>()) {
  apply_env(env);
  const std::string source =
      api == PlayerApi::Native
          ? fmt::format(
                "pipewiresrc target-object={} "
                "stream-properties=props,stream.capture.sink=true always-copy=true "
                "do-timestamp=true",
                sink)
          : fmt::format("pulsesrc device={}.monitor do-timestamp=true", sink);
  const std::string description =
      source +
      " ! audioconvert ! audioresample ! "
      "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
      "appsink name=out sync=false emit-signals=false";
  GError* error = nullptr;
  state_->pipeline = gst_parse_launch(description.c_str(), &error);
  if (state_->pipeline == nullptr) {
    std::string text = error != nullptr ? error->message : "parse failed";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error(text);
  }
  if (error != nullptr) g_error_free(error);
  // Left to itself, the pipeline could choose a clock that an audio element provides. Forcing the
  // system clock is what lets on_monitor_sample turn its sums into steady_clock times.
  GstClock* clock = gst_system_clock_obtain();
  gst_pipeline_use_clock(GST_PIPELINE(state_->pipeline), clock);
  gst_object_unref(clock);
  GstElement* out = gst_bin_get_by_name(GST_BIN(state_->pipeline), "out");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_monitor_sample;
  // The callbacks are set before the pipeline plays, so the first buffers are recorded too. The
  // appsink copies the struct, which may therefore be a local.
  gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, state_.get(), nullptr);
  gst_object_unref(out);
  gst_element_set_state(state_->pipeline, GST_STATE_PLAYING);
  // The client connects while it starts: the next recorder may point the process elsewhere.
  gst_element_get_state(state_->pipeline, nullptr, nullptr, 10 * GST_SECOND);
}

MonitorRecorder::~MonitorRecorder() {
  if (state_->pipeline != nullptr) {
    // Reaching NULL stops the streaming thread, so no callback can touch the state once it is
    // freed. After stop() this changes nothing.
    gst_element_set_state(state_->pipeline, GST_STATE_NULL);
    gst_object_unref(state_->pipeline);
  }
}

MonitorRecorder::Recording MonitorRecorder::stop() {
  // The pipeline stops before the lock is taken: stopping waits for the streaming thread, which
  // may itself be waiting for the mutex. The recording is then moved out, so a second call finds
  // nothing left.
  gst_element_set_state(state_->pipeline, GST_STATE_NULL);
  std::lock_guard lock(state_->mutex);
  return std::move(state_->recording);
}

// Takes the last stamp at or before the index and adds the samples since then at 48 kHz. With
// stamps at 0 and 480, index 720 uses the second and adds 240 samples, or 5 ms. Without a stamp
// the result is the clock's zero point, and an index past the end is extrapolated from the last
// stamp.
std::chrono::steady_clock::time_point MonitorRecorder::Recording::time_of(size_t index) const {
  auto after = std::upper_bound(stamps.begin(), stamps.end(), index,
                                [](size_t i, const auto& stamp) { return i < stamp.first; });
  if (after == stamps.begin()) return {};
  const auto& [first, at] = *std::prev(after);
  return at + std::chrono::nanoseconds(static_cast<int64_t>(index - first) * 1'000'000'000 / 48000);
}

// Correlates the samples with a cosine and a sine at the given frequency. Combining the two sums
// makes the result independent of the tone's phase.
double tone_level(const std::vector<float>& samples, double hz, int rate) {
  if (samples.empty()) return 0;
  double re = 0, im = 0, window_sum = 0;
  const double n = static_cast<double>(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // Hann window: a tone between bins still shows, and strong neighbours do not leak far.
    const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / n);
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    re += samples[i] * window * std::cos(phase);
    im += samples[i] * window * std::sin(phase);
    window_sum += window;
  }
  // Dividing by the window's sum undoes its damping, and the factor 2 restores the half of a real
  // tone that lies at the negative frequency. A sine with amplitude 0.5 thus reads about 0.5.
  return 2 * std::hypot(re, im) / window_sum;
}

double to_db(double level) { return 20 * std::log10(std::max(level, 1e-12)); }

}  // namespace zorvel::test
