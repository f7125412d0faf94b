/*
 * Runs work on the GLib main loop. post queues a heap-boxed function as an idle source. run calls
 * the work inline on the loop thread, or else posts it and waits on a condition variable until it
 * finishes.
 */
#include "shell/gtk/main_loop.hpp"

#include <glib.h>

#include <condition_variable>
#include <mutex>

#include "logging/log.hpp"

namespace orvik::shell::gtk {
namespace {

gboolean run_boxed(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    try {
        (*work)();
    } catch (const std::exception& e) {
        // Logged and swallowed, so a failing task leaves the loop running.
        logging::error("orvik::shell", "main-thread work failed: {}", e.what());
    }
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source is removed, freeing the boxed function after its single run.
void delete_boxed(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void GlibMainThread::post(std::function<void()> work) {
    // An idle source always queues, also when posted from the main thread;
    // default priority keeps it ahead of redraws.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_boxed, new std::function<void()>(std::move(work)), delete_boxed);
}

void GlibMainThread::run(std::function<void()> work) {
    if (is_current()) {
        work();
        return;
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    post([&] {
        try {
            work();
        } catch (...) {
            // done is set before rethrowing, so the waiting caller is released even when work
            // throws.
            std::lock_guard lock(mutex);
            done = true;
            cv.notify_all();
            throw;
        }
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
}

}  // namespace orvik::shell::gtk
