#pragma once
// The download queue's threads for the length of a scope.
//
// Contract:
// - The constructor starts the queue's threads; the destructor first runs `beforeStop` (to let
//   go of a hook that may still hold a thread, or to shut down what drives the queue), then
//   stops and joins every thread of the queue.
// - Declared after the locals that the threads use (hooks, scripted answers, counters, the
//   disk installed for the test), it stops the threads before those go, also when a failed
//   assertion ends the test early.
// - Stopping the queue again later (by the test itself, or by its owner) does nothing more.

#include <functional>
#include <utility>

#include "delivery/content/DownloadQueue.h"

namespace Vel::Test {

class RunningQueue {
public:
    explicit RunningQueue(ContentDownload::DownloadQueue& queue, std::function<void()> beforeStop = {})
        : queue_(queue), beforeStop_(std::move(beforeStop)) {
        queue_.StartDownloadThreads();
    }
    ~RunningQueue() {
        if (beforeStop_) beforeStop_();
        queue_.StopDownloadThreads();
    }
    RunningQueue(const RunningQueue&) = delete;
    RunningQueue& operator=(const RunningQueue&) = delete;

private:
    ContentDownload::DownloadQueue& queue_;
    std::function<void()> beforeStop_;
};

}  // namespace Vel::Test
