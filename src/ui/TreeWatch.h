#pragma once

#include <functional>
#include <utility>

#include "service/DiskObserver.h"

// Tells the window, from an engine's thread, that a disk's tree changed: the list follows at
// once instead of at the next tick.
class TreeWatch : public DiskObserver {
 public:
  explicit TreeWatch(std::function<void()> changed) : changed_(std::move(changed)) {}
  void TreeChanged() override { changed_(); }

 private:
  std::function<void()> changed_;
};
