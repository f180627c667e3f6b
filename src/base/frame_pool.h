// Frame memory that changes hands between the stages of a stream: a pool hands each frame out as
// a move-only token, and whoever lets go of the last token of a frame gives its memory back, to
// be handed out again instead of new memory. Who holds which frame when: src/retime/PIPELINE.md.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vantera {

template <class Memory>
class FramePool;

namespace framePoolDetail {

template <class Memory>
struct Shelf;

// One frame's memory and how many tokens hold it; while out, it keeps its shelf alive, so that a
// token may outlive the pool that made it.
template <class Memory>
struct Slot {
  Memory memory;
  std::atomic<int> holders = 0;
  std::shared_ptr<Shelf<Memory>> shelf;
};

// The frames given back, waiting to be handed out again.
template <class Memory>
struct Shelf {
  std::mutex mutex;
  std::vector<std::unique_ptr<Slot<Memory>>> free;
};

}  // namespace framePoolDetail

// A frame of a FramePool, or none. Moving it hands the frame on; letting go of it (its end, or
// assigning over it) gives the frame back once no other token of it is left. Tokens may be let go
// of on any thread.
template <class Memory>
class Pooled {
 public:
  Pooled() = default;
  Pooled(Pooled&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  Pooled& operator=(Pooled&& other) noexcept {
    if (this != &other) {
      letGo();
      slot_ = std::exchange(other.slot_, nullptr);
    }
    return *this;
  }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;
  ~Pooled() { letGo(); }

  explicit operator bool() const { return slot_ != nullptr; }
  Memory& operator*() const { return slot_->memory; }
  Memory* operator->() const { return &slot_->memory; }
  Memory* get() const { return slot_ != nullptr ? &slot_->memory : nullptr; }

  // A second token of the same frame, for a stage that only reads it beside the holder (a frame
  // written out while it stays in the source window); the frame goes back once both let go.
  // Nobody writes a frame while more than one token of it is out.
  Pooled share() const {
    if (slot_ != nullptr) slot_->holders.fetch_add(1, std::memory_order_relaxed);
    return Pooled(slot_);
  }

  // Gives the frame back now, if this was its last token.
  void letGo() {
    framePoolDetail::Slot<Memory>* slot = std::exchange(slot_, nullptr);
    if (slot == nullptr || slot->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const std::shared_ptr<framePoolDetail::Shelf<Memory>> shelf = std::move(slot->shelf);
    const std::lock_guard lock(shelf->mutex);
    shelf->free.emplace_back(slot);
  }

 private:
  friend class FramePool<Memory>;
  explicit Pooled(framePoolDetail::Slot<Memory>* slot) : slot_(slot) {}

  framePoolDetail::Slot<Memory>* slot_ = nullptr;
};

// The frames of one kind and size that a run passes between its stages. The pool itself may end
// before its tokens; their memory is freed as the last of them lets go.
template <class Memory>
class FramePool {
 public:
  FramePool() = default;
  FramePool(FramePool&&) noexcept = default;
  FramePool& operator=(FramePool&&) noexcept = default;

  // A frame given back earlier, its contents as its last holder left them; none when every frame
  // made so far is held.
  Pooled<Memory> reuse() const {
    std::unique_ptr<framePoolDetail::Slot<Memory>> slot;
    {
      const std::lock_guard lock(shelf_->mutex);
      if (shelf_->free.empty()) return {};
      slot = std::move(shelf_->free.back());
      shelf_->free.pop_back();
    }
    return handOut(std::move(slot));
  }

  // A token of new memory, which joins the pool's frames.
  Pooled<Memory> adopt(Memory memory) const {
    auto slot = std::make_unique<framePoolDetail::Slot<Memory>>();
    slot->memory = std::move(memory);
    return handOut(std::move(slot));
  }

  // A frame given back earlier, else new memory from `make` (a std::optional<Memory>, none when
  // the memory cannot be had); none when neither is there.
  template <class Make>
  Pooled<Memory> take(const Make& make) const {
    Pooled<Memory> frame = reuse();
    if (frame) return frame;
    std::optional<Memory> made = make();
    if (!made) return {};
    return adopt(std::move(*made));
  }

 private:
  Pooled<Memory> handOut(std::unique_ptr<framePoolDetail::Slot<Memory>> slot) const {
    slot->holders.store(1, std::memory_order_relaxed);
    slot->shelf = shelf_;
    return Pooled<Memory>(slot.release());
  }

  std::shared_ptr<framePoolDetail::Shelf<Memory>> shelf_ = std::make_shared<framePoolDetail::Shelf<Memory>>();
};

}  // namespace vantera
