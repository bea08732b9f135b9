/*
 * Wires a receiving pipeline to one window by putting three adapters over its shared records.
 * Stage reports go to the connection stages, volume and figures to the overlay record, and the
 * video elements are connected to the overlay and the window.
 */
#include "app/window/target.h"

#include "app/overlay/gst.h"
#include "app/window/stages.h"

namespace zorvel::window {
namespace {

class Hooks : public StageHooks {
 public:
  explicit Hooks(StageReporter reporter) : reporter_(std::move(reporter)) {}
  void report(StageEvent event) const override {
    report_connection_stage(reporter_, zorvel::watch_event_of(event));
  }
  bool window_open() const override { return reporter_.window->is_open(); }
  bool window_responsive(std::chrono::milliseconds limit) const override {
    // False covers a missing window as well as a send that did not succeed within the limit.
    return reporter_.window->send({WM_NULL}, limit);
  }
  void show_window() const override { show_playback_window(*reporter_.window); }

 private:
  StageReporter reporter_;
};

class Controls : public OverlayControls {
 public:
  explicit Controls(const std::shared_ptr<Guarded<OverlayState>>& overlay) : overlay_(overlay) {}
  Access wanted_volume(double& volume) const override {
    return with_overlay([&](OverlayState& s) { volume = s.muted ? 0 : s.volume; });
  }
  Access volume_now(double& volume) const override { return overlay_volume_now(overlay_, volume); }
  Access store_incoming_kbps(std::uint32_t kbps) const override {
    return with_overlay([&](OverlayState& s) { s.incoming_kbps = kbps; });
  }
  void store_frame_rate(double fps) const override {
    auto overlay = overlay_.lock();
    if (!overlay) return;
    auto lock = overlay->lock();
    if (!lock.damaged()) lock->frame_rate = fps;
  }

 private:
  // Runs body under the overlay's lock without waiting for it. A damaged record answers Busy, just
  // like a held lock, and body is not run. Body must not lock the overlay again, as the mutex is
  // not recursive.
  template <class Body>
  Access with_overlay(Body body) const {
    auto overlay = overlay_.lock();
    if (!overlay) return Access::Gone;
    auto lock = overlay->try_lock();
    if (!lock) return Access::Busy;
    if (lock->damaged()) return Access::Busy;
    body(**lock);
    return Access::Done;
  }
  std::weak_ptr<Guarded<OverlayState>> overlay_;
};

class Output : public WindowOutput {
 public:
  explicit Output(StageReporter reporter) : reporter_(std::move(reporter)) {}
  Result<gst::Element> make_overlay() const override {
    auto element = gst::take_floating(gst_element_factory_make("overlaycomposition", nullptr));
    if (!element) return fail("overlaycomposition missing");
    // The signals are connected before the element is handed out, so a caller never receives one
    // without its handlers.
    if (auto connected = overlay::connect_overlay_signals(element.get(), reporter_); !connected) {
      return fail(std::move(connected.error()));
    }
    return element;
  }
  Result<> set_window_handle(GstElement* sink) const override {
    return overlay::set_sink_window_handle(sink, reporter_);
  }

 private:
  StageReporter reporter_;
};

}  // namespace

WindowTarget window_target(const StageReporter& reporter) {
  // Hooks and Output each own the records, Controls only a weak reference. Controls can therefore
  // answer Gone only after both others are released.
  return WindowTarget{std::make_shared<Hooks>(reporter),
                      std::make_shared<Controls>(reporter.overlay),
                      std::make_shared<Output>(reporter)};
}

}  // namespace zorvel::window
