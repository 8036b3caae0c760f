// What the SCTP send buffer still holds of each channel's messages. SCTP reports only the total it
// holds (queued and unacknowledged) for the whole association; the backlog shares each drop of that
// total out to the channels in the order SCTP's priority stream scheduler sends: the more urgent
// class first, and within a class in the order the messages were handed over. The share of one
// channel is an estimate while several channels have bytes in SCTP, and exact once SCTP holds
// nothing (every share is then 0).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <map>

// Sending classes, most urgent first; the value is also the stream's SCTP scheduling priority.
enum SendClass : uint8_t { kSendUrgent = 0, kSendNormal = 1, kSendBulk = 2 };
constexpr int kSendClasses = 3;

struct SendBacklog {
  struct Handed {
    uint64_t channel;  // a channel serial
    SendClass send_class;
    size_t bytes;
  };
  std::deque<Handed> handed;                // in hand-over order; neighbours of one channel merged
  std::map<uint64_t, size_t> per_channel;   // channel serial -> bytes still in SCTP
  size_t total = 0;                         // sum of per_channel
};

// bytes of channel (of class send_class) were handed to SCTP.
void backlog_add(SendBacklog *backlog, uint64_t channel, SendClass send_class, size_t bytes);
// SCTP now holds held bytes in all: what left it since the last call is taken off the channels.
// A held above the total (bytes of no channel, such as channel set-up messages) takes off nothing.
void backlog_settle(SendBacklog *backlog, size_t held);
// The bytes of channel SCTP still holds, as last settled.
size_t backlog_of(const SendBacklog &backlog, uint64_t channel);
// Drops channel from the backlog (it closed; SCTP may still send what it holds).
void backlog_forget(SendBacklog *backlog, uint64_t channel);
