#include "windows/producer_close.hpp"

#include <algorithm>
#include <optional>

#include "windows/controls_relay.hpp"
#include "windows/viewer_rules.hpp"

namespace corvanta::producer_close {

namespace {

constexpr std::string_view kRecoveryLabel = "storage-recovery-target";
constexpr std::string_view kHopperLabel = "corva-hopper-tool";

bool is_viewer(std::string_view label) { return viewer::is_viewer_label(label); }

}  // namespace

bool is_companion(std::string_view label) {
  return label.starts_with(controls_window::kLabelPrefix) || label == kRecoveryLabel || label == kHopperLabel;
}

Status finish(std::string_view caller, bool close_viewers, const Steps& steps) {
  if (caller != kProducerLabel) return fail(std::string(kNotProducer));
  TRY(steps.close_store());
  steps.stop_local_wifi();

  // From here on the store is closed: every window still gets its destroy, and the first failure
  // is what the web application hears.
  std::optional<std::string> first_error;
  const auto destroy = [&](std::string_view label) {
    if (auto st = steps.destroy(label); !st && !first_error) first_error = st.error();
  };
  const auto destroy_matching = [&](bool (*matches)(std::string_view)) {
    for (const std::string& label : steps.open_windows()) {
      if (matches(label)) destroy(label);
    }
  };
  destroy_matching(&is_companion);
  if (close_viewers) destroy_matching(&is_viewer);
  // A fresh look: `main` may have vanished meanwhile, which is no failure.
  const std::vector<std::string> left = steps.open_windows();
  if (std::find(left.begin(), left.end(), kProducerLabel) != left.end()) destroy(kProducerLabel);

  if (first_error) return fail(*first_error);
  return ok();
}

}  // namespace corvanta::producer_close
