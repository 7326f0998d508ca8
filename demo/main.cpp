#include <chrono>
#include <thread>

#include <vantor/server.hpp>

int main() {
    Vantor::Server server;
    server.config.port = 8080;

    std::thread server_thread([&server] { server.start(); });
    std::this_thread::sleep_for(std::chrono::seconds(10000));
    server_thread.join();
}
