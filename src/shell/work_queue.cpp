/*
 * Runs posted jobs one at a time on a single worker thread, in the order they arrive. run blocks
 * its caller until its job has run there. The destructor sets stopping_ and joins the thread, and
 * a job's std::exception is logged rather than passed on.
 */
#include "shell/work_queue.hpp"

#include "logging/log.hpp"

namespace orvik::shell {

// thread_ is the last member declared, so the loop starts only after the mutex, condition variable
// and queue exist.
WorkQueueThread::WorkQueueThread() : thread_([this] { loop(); }) {}

WorkQueueThread::~WorkQueueThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void WorkQueueThread::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_all();
}

void WorkQueueThread::run(std::function<void()> work) {
    // Runs the job inline on the worker itself, since waiting on its own queue would never finish.
    if (is_current()) {
        work();
        return;
    }
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    post([&] {
        work();
        std::lock_guard lock(done_mutex);
        done = true;
        done_cv.notify_all();
    });
    std::unique_lock lock(done_mutex);
    done_cv.wait(lock, [&] { return done; });
}

bool WorkQueueThread::is_current() const { return std::this_thread::get_id() == thread_.get_id(); }

void WorkQueueThread::loop() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Only an empty queue ends the loop, so jobs still queued when stopping_ is set run
            // first.
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            work();
        } catch (const std::exception& e) {
            logging::error("orvik::shell", "main-thread work failed: {}", e.what());
        }
    }
}

}  // namespace orvik::shell
