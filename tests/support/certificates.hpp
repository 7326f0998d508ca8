/*
 * Makes a set of TLS credentials by running openssl in a scratch directory. The constructor writes
 * the two extension files, creates a self-signed authority and then lets it sign one request for
 * the server and one for the client. The public paths are what a test passes on to its server or
 * client.
 */
#pragma once

// A certificate authority, a server certificate for 127.0.0.1 and localhost, and a client
// certificate, made with the openssl command when a test starts and valid for two days.

#include <fstream>
#include <stdexcept>
#include <string>

#include "command.hpp"
#include "scratch_directory.hpp"

namespace vantor_test {

class Certificates {
  public:
    Certificates() {
        // The temporary stream is closed at the end of the statement, so openssl finds the file
        // complete.
        std::ofstream(directory_.file("server.ext"))
            << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
               "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
        std::ofstream(directory_.file("client.ext"))
            << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=clientAuth\nsubjectKeyIdentifier=hash\n"
               "authorityKeyIdentifier=keyid\n";
        openssl(
            "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=Test-CA -keyout " +
            ca_key + " -out " + ca +
            " -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign");
        // The authority's key and certificate must exist by now, because sign() uses both.
        sign("server", "localhost", server_key, server_certificate);
        sign("client", "client", client_key, client_certificate);
    }

    // Has to stay the first member: the paths below are initialized from it in order of
    // declaration.
    ScratchDirectory directory_;
    const std::string ca = directory_.file("ca.pem");
    const std::string ca_key = directory_.file("ca.key");
    const std::string server_certificate = directory_.file("server.pem");
    const std::string server_key = directory_.file("server.key");
    const std::string client_certificate = directory_.file("client.pem");
    const std::string client_key = directory_.file("client.key");

  private:
    // `name` selects the extension file, `common_name` becomes the subject, and the last two are
    // the paths to write.
    void sign(const std::string& name, const std::string& common_name, const std::string& key,
              const std::string& certificate) {
        const std::string request = directory_.file(name + ".csr");
        openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
                common_name + " -keyout " + key + " -out " + request);
        openssl("x509 -req -days 2 -in " + request + " -CA " + ca + " -CAkey " + ca_key +
                " -CAcreateserial -extfile " + directory_.file(name + ".ext") + " -out " +
                certificate);
    }

    static void openssl(const std::string& arguments) {
        const auto result = run_command("openssl " + arguments + " 2>&1");
        if (result.status != 0) {
            // Thrown out of the constructor, so no test goes on with an incomplete set; the
            // message carries openssl's own errors.
            throw std::runtime_error("openssl " + arguments + ": " + result.output);
        }
    }
};

}  // namespace vantor_test
