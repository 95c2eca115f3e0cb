#pragma once

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace velmor {

// Awaits a read for an owner that may go meanwhile: its value, or nothing after a failure, which goes
// to `onFailure` only while the owner (`alive`) still lives.
template <typename T>
QCoro::Task<std::optional<T>> readOrReport(QCoro::Task<T> task, std::shared_ptr<bool> alive,
                                           std::function<void(std::exception_ptr)> onFailure) {
    try {
        T value = co_await task;
        co_return std::optional<T>(std::move(value));
    } catch (...) {
        if (*alive && onFailure) onFailure(std::current_exception());
    }
    co_return std::nullopt;
}

}  // namespace velmor
