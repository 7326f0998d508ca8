"""The reverse-proxy recipe in deploy/: Debian's nginx in front of two instances, on loopback.

nginx runs with the recipe's own file, its ports, instances and certificate swapped for the
test's, and a certificate made with openssl for this run. The client connects from 127.0.0.2,
so that its address is told apart from nginx's own (127.0.0.1) in X-Forwarded-For.
"""

import http.client
import os
import random
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from loopback import SANITIZER_REPORT, free_port, system_program, wait_until_listening  # noqa: E402

TIMEOUT = 30.0
CLIENT_ADDRESS = "127.0.0.2"
NGINX = system_program("nginx")


def render(text, replacements):
    """A file of deploy/ with its literal values replaced, each found exactly as often as
    expected, so that a change to the file cannot leave the test running something else."""
    for (old, count), new in replacements.items():
        found = text.count(old)
        if found != count:
            raise AssertionError(f"the file has {old!r} {found} times, expected {count}")
        text = text.replace(old, new)
    return text


class Instance:
    def __init__(self, directory):
        # Another process may take the chosen port before the instance binds it; choose again.
        for _ in range(3):
            self.port = free_port()
            self.name = f"127.0.0.1:{self.port}"
            self.log_path = os.path.join(directory, f"instance-{self.port}.log")
            with open(self.log_path, "wb") as log:
                self.process = subprocess.Popen(
                    [os.environ["VANTOR_INSTANCE"], str(self.port)],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            if wait_until_listening(self.process, self.port, "an instance"):
                return
            if b"Address already in use" not in self.output():
                break
        raise AssertionError(f"an instance exited at start: {self.output()!r}")

    def kill(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait(timeout=TIMEOUT)

    def output(self):
        with open(self.log_path, "rb") as log:
            return log.read()


class Proxy:
    """nginx with the recipe, its two instances, and their files in a directory of their own."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="vantor-proxy-")
        self.instances = []
        self.nginx = None
        try:
            self.instances = [Instance(self.directory), Instance(self.directory)]
            self._make_certificate()
            # Another process may take a port between choosing and binding it; try again then.
            for _ in range(3):
                if self._start_nginx():
                    return
            raise AssertionError("nginx did not start: " + self.nginx_log())
        except BaseException:
            self.stop()
            raise

    def _make_certificate(self):
        self.certificate = os.path.join(self.directory, "certificate.pem")
        self.key = os.path.join(self.directory, "key.pem")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "2", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
             "-keyout", self.key, "-out", self.certificate],
            check=True, capture_output=True)

    def _start_nginx(self):
        self.http_port, self.https_port = free_port(), free_port()
        with open(os.path.join(os.environ["VANTOR_SOURCE_DIR"], "deploy", "nginx-vantor.conf")) as file:
            recipe = file.read()
        site = render(recipe, {
            ("listen 80;", 1): f"listen 127.0.0.1:{self.http_port};",
            ("listen 443 ssl http2;", 1): f"listen 127.0.0.1:{self.https_port} ssl http2;",
            ("server 127.0.0.1:8081;", 1): f"server {self.instances[0].name};",
            ("server 127.0.0.1:8082;", 1): f"server {self.instances[1].name};",
            ("/etc/ssl/certs/vantor.pem", 1): self.certificate,
            ("/etc/ssl/private/vantor.key", 1): self.key,
        })
        with open(os.path.join(self.directory, "vantor.conf"), "w") as file:
            file.write(site)
        # One process, in the foreground, with every file of its own in the test's directory.
        temporary = {name: os.path.join(self.directory, name)
                     for name in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")}
        with open(os.path.join(self.directory, "nginx.conf"), "w") as file:
            file.write(f"""
daemon off;
master_process off;
pid {self.directory}/nginx.pid;
error_log {self.directory}/error.log info;
events {{ worker_connections 512; }}
http {{
    access_log {self.directory}/access.log;
    client_body_temp_path {temporary['client_body']};
    proxy_temp_path {temporary['proxy']};
    fastcgi_temp_path {temporary['fastcgi']};
    uwsgi_temp_path {temporary['uwsgi']};
    scgi_temp_path {temporary['scgi']};
    include {self.directory}/vantor.conf;
}}
""")
        self.nginx = subprocess.Popen(
            [NGINX, "-p", self.directory, "-e", f"{self.directory}/error.log",
             "-c", f"{self.directory}/nginx.conf"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wait_until_listening(self.nginx, self.https_port, "nginx"):
            return True
        self.nginx.wait()
        return False

    def nginx_log(self):
        try:
            with open(os.path.join(self.directory, "error.log"), errors="replace") as file:
                return file.read()
        except OSError:
            return ""

    def connect(self):
        context = ssl.create_default_context(cafile=self.certificate)
        return http.client.HTTPSConnection("127.0.0.1", self.https_port, context=context,
                                           timeout=TIMEOUT, source_address=(CLIENT_ADDRESS, 0))

    def stop(self):
        """Ends nginx and the instances, and fails if an instance reported a sanitizer error."""
        if self.nginx and self.nginx.poll() is None:
            os.kill(self.nginx.pid, signal.SIGTERM)
            self.nginx.wait(timeout=TIMEOUT)
        reports = []
        for instance in self.instances:
            instance.kill()
            if SANITIZER_REPORT.search(instance.output()):
                reports.append(instance.output().decode(errors="replace"))
        shutil.rmtree(self.directory, ignore_errors=True)
        if reports:
            raise AssertionError("an instance reported:\n" + "\n".join(reports))


def get(connection, target, headers=None):
    """One GET through the proxy: the reply's status, its X-Instance, and the fields of its body."""
    connection.request("GET", target, headers=headers or {})
    reply = connection.getresponse()
    body = reply.read().decode(errors="replace")
    seen = dict(line.split(" ", 1) for line in body.splitlines()) if reply.status == 200 else {}
    return reply.status, reply.getheader("X-Instance"), seen


def post(connection, body, **options):
    connection.request("POST", "/upload", body=body, **options)
    reply = connection.getresponse()
    return reply.status, reply.getheader("X-Instance"), reply.read()


class ProxyTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy = Proxy()
        cls.names = {instance.name for instance in cls.proxy.instances}

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()


class ProxyTest(ProxyTestCase):
    def test_keep_alive_gets_are_spread_over_both_instances_on_reused_connections(self):
        connection = self.proxy.connect()
        served, peers = {}, set()
        for number in range(200):
            target = f"/item/{number}?q={number * 7}"
            # A forged address from the client must not pass for its own.
            forged = {"X-Forwarded-For": "203.0.113.9"} if number % 3 == 0 else {}
            status, instance, seen = get(connection, target, forged)
            if number == 0:
                client_socket = connection.sock
            self.assertEqual((status, seen["target"], seen["forwarded-for"]),
                             (200, target, CLIENT_ADDRESS), seen)
            self.assertEqual(seen["instance"], instance)
            served[instance] = served.get(instance, 0) + 1
            peers.add((instance, seen["peer"]))
        self.assertIs(connection.sock, client_socket, "the client's connection was not kept")
        connection.close()
        self.assertEqual(set(served), self.names)
        self.assertTrue(min(served.values()) >= 50, served)
        # Without upstream keep-alive every request would come on a connection of its own.
        self.assertLessEqual(len(peers), 8, "connections from nginx to the instances")

    def test_post_bodies_of_several_sizes_and_a_chunked_upload_arrive_intact(self):
        generator = random.Random(7)
        connection = self.proxy.connect()
        served = set()
        # Past nginx's in-memory body buffer (16 KiB), up to the limit of the recipe (8 MiB).
        for size in (0, 1, 1000, 16 * 1024 + 1, 300 * 1000, 8 * 1024 * 1024):
            for _ in range(3):
                body = generator.randbytes(size)
                status, instance, echoed = post(connection, body)
                self.assertEqual((status, len(echoed)), (200, size))
                self.assertTrue(echoed == body, f"a body of {size} bytes came back changed")
                served.add(instance)
        self.assertEqual(served, self.names)

        # nginx reads a chunked upload whole and passes it on with a Content-Length.
        pieces = [generator.randbytes(size) for size in (1, 100, 5000, 70000, 3, 200000)]
        status, _, echoed = post(connection, iter(pieces), encode_chunked=True,
                                 headers={"Transfer-Encoding": "chunked"})
        self.assertEqual(status, 200)
        self.assertTrue(echoed == b"".join(pieces), "the chunked upload came back changed")

        status, _, _ = post(connection, bytes(8 * 1024 * 1024 + 1))
        self.assertEqual(status, 413)
        connection.close()

    def test_plain_http_is_sent_to_https(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.proxy.http_port, timeout=TIMEOUT)
        connection.request("GET", "/page?x=1", headers={"Host": "example.test"})
        reply = connection.getresponse()
        self.assertEqual((reply.status, reply.getheader("Location")),
                         (301, "https://example.test/page?x=1"))
        connection.close()

    def test_clients_get_http2_and_compression_from_the_proxy(self):
        result = subprocess.run(
            ["curl", "--silent", "--show-error", "--http2", "--compressed",
             "--cacert", self.proxy.certificate, "--interface", CLIENT_ADDRESS,
             "--dump-header", "-", "--write-out", "\nversion %{http_version}",
             f"https://127.0.0.1:{self.proxy.https_port}/zipped"],
            capture_output=True, timeout=TIMEOUT, check=True)
        output = result.stdout.decode()
        self.assertIn("\ncontent-encoding: gzip\r\n", output.lower())
        self.assertIn("\ntarget /zipped\n", output)
        self.assertTrue(output.endswith("\nversion 2"), output)


class InstanceFailureTest(ProxyTestCase):
    def test_an_instance_killed_mid_run_costs_no_request(self):
        threads_count, requests_per_thread = 4, 150
        results = [[] for _ in range(threads_count)]
        failures = []
        completed = threading.Semaphore(0)

        def client(results_of_thread):
            connection = self.proxy.connect()
            try:
                for number in range(requests_per_thread):
                    target = f"/load/{len(results_of_thread)}"
                    status, instance, seen = get(connection, target)
                    if (status, seen.get("target")) != (200, target):
                        failures.append((status, seen))
                    results_of_thread.append(instance)
                    completed.release()
            except Exception as error:  # noqa: BLE001 - reported below, in the test's thread
                failures.append(error)
            finally:
                connection.close()

        threads = [threading.Thread(target=client, args=(results[index],))
                   for index in range(threads_count)]
        for thread in threads:
            thread.start()
        # Mid-run: a quarter of the requests answered, the clients still sending.
        for _ in range(threads_count * requests_per_thread // 4):
            self.assertTrue(completed.acquire(timeout=TIMEOUT), "the clients stalled")
        victim, survivor = self.proxy.instances
        victim.kill()
        for thread in threads:
            thread.join(timeout=120)
            self.assertFalse(thread.is_alive(), "a client did not finish")

        self.assertEqual(failures, [])
        self.assertEqual(sum(map(len, results)), threads_count * requests_per_thread)
        # Round robin sent at least one request to the victim after its death, which nginx
        # then passed to the survivor: the retry was taken, not merely available.
        self.assertRegex(self.proxy.nginx_log(),
                         r"while (connecting to|reading response header from) upstream")
        everything = [instance for thread_results in results for instance in thread_results]
        self.assertIn(victim.name, everything, "the victim served nothing before it was killed")
        # Each client's last replies, sent well after the kill, all came from the survivor.
        for thread_results in results:
            self.assertEqual(set(thread_results[-20:]), {survivor.name})

        # Requests that need no retry at all, such as a POST, go to the survivor alone now.
        connection = self.proxy.connect()
        for _ in range(5):
            status, instance, echoed = post(connection, b"after the kill")
            self.assertEqual((status, instance, echoed), (200, survivor.name, b"after the kill"))
        connection.close()


class SystemdUnitTest(unittest.TestCase):
    def test_the_unit_for_an_instance_is_valid(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        with open(os.path.join(os.environ["VANTOR_SOURCE_DIR"], "deploy",
                               "vantor-instance@.service")) as file:
            unit = file.read()
        unit = render(unit, {("ExecStart=/usr/local/bin/vantor_instance ", 1):
                                    f"ExecStart={os.environ['VANTOR_INSTANCE']} "})
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "vantor-instance@.service"), "w") as file:
                file.write(unit)
            result = subprocess.run([analyze, "verify",
                                     os.path.join(directory, "vantor-instance@8081.service")],
                                    capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual((result.returncode, result.stderr), (0, ""))


if __name__ == "__main__":
    if NGINX is None:
        print("nginx is not installed (scripts/install-deps.sh installs it)")
        sys.exit(77)
    unittest.main(verbosity=2)
