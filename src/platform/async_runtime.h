#pragma once

// The async run time: an asynchronous operation is a deferred computation,
// and block_on runs it to completion on the calling thread.

#include <functional>
#include <utility>

namespace tolvek {

template <class T>
class Future {
public:
    explicit Future(std::function<T()> work) : work_(std::move(work)) {}
    T run() { return work_(); }

private:
    std::function<T()> work_;
};

template <class T>
T block_on(Future<T> future) {
    return future.run();
}

}  // namespace tolvek
