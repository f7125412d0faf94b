#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/shell_services.hpp"

namespace orvik::shell {

// One thread serving a queue in order: the headless stand-in for the GTK
// main loop, and the desktop's queue of page requests.
class WorkQueueThread final : public platform::MainThread {
public:
    WorkQueueThread();
    ~WorkQueueThread() override;
    WorkQueueThread(const WorkQueueThread&) = delete;
    WorkQueueThread& operator=(const WorkQueueThread&) = delete;

    void post(std::function<void()> work) override;
    void run(std::function<void()> work) override;
    bool is_current() const override;

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orvik::shell
