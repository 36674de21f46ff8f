/*
 * Works out the label, page, route and size of a controls window, and decides whether a relayed
 * message may pass. Everything is computed from the arguments; no state is kept between calls.
 * check_message builds on the rest: channel_label validates the channel and gives the label, then
 * path_and_query and cc_channel read the caller's address to settle which side the caller is.
 * Failures come back as a Result with a fixed sentence, and TRY hands channel_label's error
 * straight on.
 */
#include "windows/controls_relay.hpp"

#include <algorithm>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/web_text.hpp"

namespace corvanta::controls_window {

namespace {

constexpr std::string_view kResponsesPanelPath = "/producer/panel/responses";
constexpr const char* kMismatch = "Controls message mismatch";

// The path and the query of a page address, without the fragment.
std::pair<std::string, std::string_view> path_and_query(const std::string& after_authority) {
  // The query is a view into the argument, so the caller's string must outlive it; the path is a
  // copy. "/p?x=1" gives "/p" and "x=1".
  const auto q = after_authority.find('?');
  if (q == std::string::npos) return {after_authority, {}};
  return {after_authority.substr(0, q), std::string_view(after_authority).substr(q + 1)};
}

}  // namespace

bool valid_channel(std::string_view channel) {
  return channel.size() == kChannelLength &&
         std::all_of(channel.begin(), channel.end(), [](char c) { return c == '-' || text::hex_value(c) >= 0; });
}

Result<std::string> channel_label(std::string_view channel) {
  if (!valid_channel(channel)) return fail("Invalid controls channel");
  return std::string(kLabelPrefix) + std::string(channel);
}

bool is_controls_label(std::string_view label) { return label.starts_with(kLabelPrefix); }

Kind kind_for(const std::optional<std::string>& kind) {
  // An empty optional equals no string, so an absent kind falls through to the last return.
  if (kind == "mixer") return {"mixer", "Corvanta Mixer", false};
  if (kind == "sampler") return {"sampler", "Corvanta Sampler", true};
  if (kind == "throng") return {"throng-desk", "Corvanta Throngwire", true};
  return {"custom-controls", "Corvanta Custom Game Controls", false};
}

std::string route(const Kind& kind, std::string_view channel) {
  return "/producer/" + std::string(kind.page) + "?channel=" + std::string(channel);
}

std::string init_script(std::string_view route) {
  // The compact JSON of a string is a quoted and escaped literal, which JavaScript reads as the
  // same string.
  return "if(window.top===window.self)history.replaceState(null,''," + json::compact(Json(std::string(route))) + ");";
}

Size clamp_size(double width, double height) {
  return {std::clamp(width, 320.0, 3840.0), std::clamp(height, 120.0, 2160.0)};
}

std::optional<std::string> cc_channel(std::string_view url) {
  // Kept in a local because `query` is a view into it for the whole loop.
  const std::string rest = web_text::scheme_path(url);
  std::string_view query = path_and_query(rest).second;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // The name is decoded before it is compared, so "cc%43hannel" matches too. A matching name
    // without "=" gives an empty string, not nullopt.
    if (web_text::form_decode(pair.substr(0, eq)) != "ccChannel") continue;
    return eq == std::string_view::npos ? std::string() : web_text::form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

Result<std::string> check_message(std::string_view channel, const Json& message, std::string_view caller_label,
                                  std::string_view caller_url) {
  const std::string label = TRY(channel_label(channel));
  const Json* sent_channel = json::member(message, "channel");
  if (!message.is_object() || !sent_channel || !sent_channel->is_string() ||
      sent_channel->get_ref<const std::string&>() != channel)
    return fail(kMismatch);
  const Json* side = json::member(message, "side");
  // Another channel's controls window never speaks on this channel, as either side.
  if (is_controls_label(caller_label) && caller_label != label) return fail(kMismatch);
  const bool responses_panel = path_and_query(web_text::scheme_path(caller_url)).first == kResponsesPanelPath &&
                               cc_channel(caller_url) == channel;
  // Each caller has exactly one side it may claim. The channel's own label or its responses panel
  // makes it the child; any other caller left at this point is the parent.
  const std::string_view expected = caller_label == label || responses_panel ? "child" : "parent";
  if (!side || !side->is_string() || side->get_ref<const std::string&>() != expected)
    return fail(kMismatch);
  if (json::compact(message).size() > kMessageLimit) return fail("Controls message is too large");
  return label;
}

}  // namespace corvanta::controls_window
