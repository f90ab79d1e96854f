/*
 * Forwards named events to an optional callback, and offers one that appends them under a mutex
 * shared with the two readers.
 */
#include "platform/events.h"

namespace kv::platform {

void emit_event(const Events& events, const std::string& name, const EventPayload& payload) {
  if (events.emit) events.emit(name, payload);
}

Events RecordingEvents::events() {
  return Events{.emit = [this](const std::string& name, const EventPayload& payload) {
    std::lock_guard lock(mutex);
    recorded.push_back(RecordedEvent{name, payload});
  }};
}

std::vector<RecordedEvent> RecordingEvents::snapshot() {
  std::lock_guard lock(mutex);
  // The copy is complete before the lock goes, so callers read it while others still append.
  return recorded;
}

std::vector<EventPayload> RecordingEvents::payloads_of(const std::string& name) {
  std::lock_guard lock(mutex);
  std::vector<EventPayload> payloads;
  for (const auto& event : recorded) {
    if (event.name == name) payloads.push_back(event.payload);
  }
  return payloads;
}

}  // namespace kv::platform
