// Where a module's facade function (config(), auth(), ...) finds the
// instance it answers: the running service constructs its parts itself,
// in order, and installs each here for as long as it lives. Outside a
// service (a module's own tests, the benchmarks) nothing is installed and
// the facade answers a standalone instance of its own instead.
//
// Thread-safe. An installed instance must outlive every use through the
// facade: the service installs its parts before any thread of its own
// starts and removes them after it has joined the last one.

#ifndef KORVANE_CORE_INSTANCE_SLOT_H_
#define KORVANE_CORE_INSTANCE_SLOT_H_

#include <atomic>

namespace korvane {

template <class T>
class InstanceSlot {
 public:
  constexpr InstanceSlot() = default;
  InstanceSlot(const InstanceSlot&) = delete;
  InstanceSlot& operator=(const InstanceSlot&) = delete;

  // The installed instance, or null.
  T* get() const noexcept { return current_.load(std::memory_order_acquire); }

  // Installs `instance` while it lives; the one installed before comes
  // back when it ends. Scopes end in the reverse order of their making.
  class Scope {
   public:
    Scope(InstanceSlot& slot, T& instance) noexcept
        : slot_(slot),
          previous_(
              slot.current_.exchange(&instance, std::memory_order_acq_rel)) {}
    ~Scope() { slot_.current_.store(previous_, std::memory_order_release); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    InstanceSlot& slot_;
    T* const previous_;
  };

 private:
  std::atomic<T*> current_{nullptr};
};

}  // namespace korvane

#endif  // KORVANE_CORE_INSTANCE_SLOT_H_
