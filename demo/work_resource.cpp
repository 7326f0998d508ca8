#include <chrono>
#include <thread>

#include "resources.hpp"

namespace demo {

void work_resource(std::shared_ptr<Response> response, std::shared_ptr<Request>) {
    // The thread holds the last handle to the response, so the reply leaves when it ends; the
    // service thread is free meanwhile.
    std::thread([response = std::move(response)] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        Vantor::write_reply(*response, 200, "Work done");
    }).detach();
}

}  // namespace demo
