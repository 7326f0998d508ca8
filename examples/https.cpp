// A server over TLS. The certificate chain and its key are PEM files; for a try on this
// machine, make a self-signed pair for localhost first (one command):
//
//   openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=localhost
//       -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout key.pem -out chain.pem
//
//   https [PORT [CHAIN KEY]]    then: curl --cacert chain.pem https://localhost:8443/hello
//
// Build against Vantor::vantor_https, the one target that needs OpenSSL.

#include <cstdint>
#include <iostream>
#include <string>

#include <boost/system/system_error.hpp>

#include <vantor/https_server.hpp>
#include <vantor/reply.hpp>

#include "serve.hpp"

int main(int argc, char* argv[]) {
    const std::string chain = argc > 3 ? argv[2] : "chain.pem";
    const std::string key = argc > 3 ? argv[3] : "key.pem";
    try {
        Vantor::HttpsServer server(chain, key);
        server.config.port = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 8443);

        server.resources["^/hello$"]["GET"] = [](auto response, auto request) {
            Vantor::write_reply(*response, 200, "Hello over TLS, " + request->remote_address + "\n",
                                {{"Content-Type", "text/plain"}});
        };

        return example::serve(server);
    } catch (const boost::system::system_error& failure) {
        // A file that cannot be read, or a key that does not belong to the certificate.
        std::cerr << "cannot load " << chain << " and " << key << ": " << example::describe(failure)
                  << std::endl;
        return 1;
    }
}
