// The call bridge's fixed texts, in one place. Templates have "{}" holes for
// fill() (common/result.h).
//
//   tool_error_json(fill(kInvalidAnswerJson, reading_error))
//
// Constants only; any thread.
#pragma once

#include <string_view>

namespace zarnic {

// A field's tool error text when its call fails inside the bridge. (The
// request queue is never closed, so a request is never refused; and only a
// number issued twice, after 2^64 calls, would drop an answer channel unsent:
// kResponseChannelClosed stays as the answer to that channel's closing.)
inline constexpr std::string_view kResponseChannelClosed = "CallBridge response channel is closed";
inline constexpr std::string_view kInvalidAnswerJson = "CallBridge returned invalid JSON: {}";

// What every waiting call receives when the host detaches the bridge.
inline constexpr std::string_view kBridgeDetached = "CallBridge is detached";

// A taken request that cannot be written (the writer cannot fail on the
// contents a request holds; the host surface keeps the text regardless).
inline constexpr std::string_view kRequestNotSerializable = "CallBridge request was not serializable: {}";

// Every request id is this prefix followed by the call's number in decimal.
inline constexpr std::string_view kRequestIdPrefix = "tool-call-";

}  // namespace zarnic
