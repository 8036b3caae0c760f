/*
 * Keeps the bytes handed to SCTP in two forms: a queue of runs in hand-over order and a sum per
 * channel, with a total. backlog_add grows them together, backlog_settle shrinks them together as
 * SCTP reports less, and backlog_forget removes a channel from both. A channel's sum equals that
 * of its runs, which keeps the unsigned subtractions from wrapping.
 */
#include "engine/webrtc/we_send_backlog.h"

#include <algorithm>

namespace {

void take_off(SendBacklog *backlog, uint64_t channel, size_t bytes) {
  auto at = backlog->per_channel.find(channel);
  if (at == backlog->per_channel.end()) return;
  at->second -= bytes;
  backlog->total -= bytes;
  if (at->second == 0) backlog->per_channel.erase(at);
}

}  // namespace

void backlog_add(SendBacklog *backlog, uint64_t channel, SendClass send_class, size_t bytes) {
  if (bytes == 0) return;
  // Merging neighbours keeps the list as short as the number of switches between channels,
  // whatever the message sizes.
  if (!backlog->handed.empty() && backlog->handed.back().channel == channel &&
      backlog->handed.back().send_class == send_class)
    backlog->handed.back().bytes += bytes;
  else
    backlog->handed.push_back({channel, send_class, bytes});
  backlog->per_channel[channel] += bytes;
  backlog->total += bytes;
}

void backlog_settle(SendBacklog *backlog, size_t held) {
  if (held >= backlog->total) return;
  size_t left = backlog->total - held;
  // With runs A normal 100, B urgent 50, A normal 30 and held 90, 90 bytes have left: B loses its
  // 50 first, then A's first run loses 40, so A keeps 60 + 30.
  for (int c = 0; c < kSendClasses && left > 0; c++) {
    for (SendBacklog::Handed &h : backlog->handed) {
      if (left == 0) break;
      if (h.send_class != c || h.bytes == 0) continue;
      const size_t gone = std::min(h.bytes, left);
      h.bytes -= gone;
      left -= gone;
      take_off(backlog, h.channel, gone);
    }
  }
  backlog->handed.erase(std::remove_if(backlog->handed.begin(), backlog->handed.end(),
                                       [](const SendBacklog::Handed &h) { return h.bytes == 0; }),
                        backlog->handed.end());
}

size_t backlog_of(const SendBacklog &backlog, uint64_t channel) {
  auto at = backlog.per_channel.find(channel);
  return at == backlog.per_channel.end() ? 0 : at->second;
}

void backlog_forget(SendBacklog *backlog, uint64_t channel) {
  auto at = backlog->per_channel.find(channel);
  if (at != backlog->per_channel.end()) {
    // SCTP may still count the forgotten bytes, so later settles take off nothing until held falls
    // below the total of the other channels.
    backlog->total -= at->second;
    backlog->per_channel.erase(at);
  }
  backlog->handed.erase(std::remove_if(backlog->handed.begin(), backlog->handed.end(),
                                       [channel](const SendBacklog::Handed &h) { return h.channel == channel; }),
                        backlog->handed.end());
}
