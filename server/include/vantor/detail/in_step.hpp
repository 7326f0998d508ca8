#pragma once

#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>

namespace Vantor::detail {

/// Runs `step` on `executor`, a connection's, as `dispatch` does: at once when this thread runs
/// the executor's context, which `dispatch` through a type-erased executor finds out only after
/// wrapping the step in an allocated function; otherwise through `dispatch` (a strand, or a
/// call from another thread).
template <class Executor, class Step>
void run_in_step(const Executor& executor, Step&& step) {
    if (const auto* context = executor.template target<boost::asio::io_context::executor_type>();
        context && context->running_in_this_thread()) {
        std::forward<Step>(step)();
        return;
    }
    boost::asio::dispatch(executor, std::forward<Step>(step));
}

}  // namespace Vantor::detail
