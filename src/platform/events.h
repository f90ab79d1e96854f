// Events to the pages: a named event with a JSON payload, sent to every page of the window.
//
// A plain record holding one function so the window can install its sender and tests a recorder.
// `emit` may be called from any thread (command bodies send progress from the blocking pool); the
// window's sender hands the event to its main loop. RecordingEvents is safe to use from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::platform {

// Payloads keep the member order the sender wrote ("filename", "done", "total", "step").
using EventPayload = nlohmann::ordered_json;

struct Events {
  std::function<void(const std::string& name, const EventPayload& payload)> emit;
};

// Sends one event; does nothing when no sender is installed.
void emit_event(const Events& events, const std::string& name, const EventPayload& payload);

struct RecordedEvent {
  std::string name;
  EventPayload payload;
};

// A test double that keeps every event in the order it was sent.
struct RecordingEvents {
  std::mutex mutex;
  std::vector<RecordedEvent> recorded;

  // Events that append to this recorder (which must outlive them).
  Events events();
  // A copy of everything recorded so far.
  std::vector<RecordedEvent> snapshot();
  // The recorded events of one name, in order.
  std::vector<EventPayload> payloads_of(const std::string& name);
};

}  // namespace kv::platform
