// The interface the watcher drives its backends through, and the sink they
// deliver what they find to.
#pragma once

#include <string>
#include <vector>

#include <efsw/efsw.hpp>

#include "Clock.hpp"
#include "WatchRoot.hpp"

namespace efsw::detail {

// Where backends deliver what they found. Called with the watch list locked.
class EventSink {
 public:
  EventSink() = default;
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;
  EventSink(EventSink&&) = delete;
  EventSink& operator=(EventSink&&) = delete;
  virtual ~EventSink() = default;

  virtual void fileAction(WatchID id, const std::string& dir, const std::string& name, Action action,
                          const std::string& oldName) = 0;
  // Changes of the watch were lost; the backend has resynchronised itself.
  virtual void missedActions(WatchID id) = 0;
  // Part of a tree is polled from now on: told before anything polled is reported.
  virtual void partPolled() {}
  // True once the watcher is being destroyed: report nothing more, return soon.
  [[nodiscard]] virtual bool stopping() const = 0;
};

// What a backend made of a watch it was offered.
struct AddOutcome {
  enum class Kind {
    Watching,  // taken: every later change is seen
    PassedOn,  // this backend cannot watch it; the next one is to take it
    Failed,    // no backend can: `error` says why
  };
  Kind kind = Kind::Watching;
  Errors::Error error = Errors::Unspecified;
  // Passed on only because the tree is smaller than the backend takes: it is
  // asked again, with WatchRoot::anySize, before the last backend.
  bool forSize = false;

  static AddOutcome watching() { return {Kind::Watching, Errors::Unspecified, false}; }
  static AddOutcome passedOn() { return {Kind::PassedOn, Errors::Unspecified, false}; }
  static AddOutcome passedOnForSize() { return {Kind::PassedOn, Errors::Unspecified, true}; }
  static AddOutcome failed(Errors::Error why) { return {Kind::Failed, why, false}; }
};

// What the watcher's poll found ready for a backend.
struct Readiness {
  bool queue = false;       // descriptor() or backlogDescriptor() polled readable
  bool mountTable = false;  // mountTableDescriptor() polled POLLPRI or POLLERR: a mount came or went
};

class Backend {
 public:
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  Backend(Backend&&) = delete;
  Backend& operator=(Backend&&) = delete;
  virtual ~Backend() = default;

  // Whether a file's writer closing it is always reported (as Modified), so
  // that a reader who found the file still being written hears of it again.
  [[nodiscard]] virtual bool reportsWriterCloses() const = 0;
  // True once part of a tree it holds is polled, where a writer's close may go unseen.
  [[nodiscard]] virtual bool pollsPart() const { return false; }
  // Takes the watch synchronously, passes it on, or fails.
  virtual AddOutcome addWatch(const WatchRoot& root) = 0;
  // Descriptor to wait on for readability, or -1 when there is none.
  [[nodiscard]] virtual int descriptor() const = 0;
  // Descriptor that polls readable while changes read by a thread of the
  // backend wait to be handled, or -1 when there is none.
  [[nodiscard]] virtual int backlogDescriptor() const { return -1; }
  // Descriptor polled for a change of the mount table, or -1 when the
  // backend does not care (or there is no table to watch).
  [[nodiscard]] virtual int mountTableDescriptor() const { return -1; }
  // Descriptor that polls readable when a part the backend compares by
  // scanning may have changed, or -1. Its process() reads it.
  [[nodiscard]] virtual int scanHintDescriptor() const { return -1; }
  // Milliseconds until process() is due without the descriptor, or -1.
  [[nodiscard]] virtual int timeoutMs(Clock::time_point now) const = 0;
  // Handles what is ready. Returns the watches the backend had to give up
  // since the last call, which the next backend is to take.
  [[nodiscard]] virtual std::vector<WatchRoot> process(EventSink& sink, Readiness ready,
                                                       Clock::time_point now) = 0;
  // Watches the backend still keeps and reports but would rather hand to a
  // backend before it (a tree grown past the size it suits), since the
  // last call. Each is answered with release().
  [[nodiscard]] virtual std::vector<WatchRoot> handOvers() { return {}; }
  // `taken`: another backend watches the tree now, so this one reports what
  // it has read and drops it; otherwise it keeps it and asks no more.
  virtual void release(EventSink& /*sink*/, WatchID /*id*/, bool /*taken*/) {}
};

}  // namespace efsw::detail
