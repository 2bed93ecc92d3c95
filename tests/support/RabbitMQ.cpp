#include "RabbitMQ.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "BrokerProcess.h"

namespace {

using namespace std::chrono_literals;
namespace BP = BrokerProcess;

// A fresh node on two busy cores needs about half a minute.
constexpr auto StartLimit = 180s;

// Free ports that differ from each other.
std::set<int> PickPorts(const std::string& Address, size_t Count) {
  std::set<int> Ports;
  while (Ports.size() < Count) Ports.insert(BP::PickFreePort(Address));
  return Ports;
}

void Write(const std::string& Path, const std::string& Content) {
  std::ofstream File(Path, std::ios::trunc);
  File << Content;
  if (!File.flush()) throw std::runtime_error("RabbitMQ fixture: cannot write " + Path);
}

}  // namespace

TRabbitMQ::TRabbitMQ() {
  const std::string Server =
      BP::FindProgram("rabbitmq-server", "/usr/lib/rabbitmq/bin/rabbitmq-server");
  const std::string Epmd = BP::FindProgram("epmd", "/usr/bin/epmd");
  // /usr/sbin/rabbitmq-server is Debian's wrapper that switches to the rabbitmq user; the script
  // behind it runs the node as the caller, with the environment below.
  if (Server.empty() || Server == "/usr/sbin/rabbitmq-server" || Epmd.empty())
    throw std::runtime_error(
        "RabbitMQ not found (/usr/lib/rabbitmq/bin/rabbitmq-server, epmd): install the Debian "
        "package "
        "'rabbitmq-server' (scripts/setup.sh does)");

  FDir = BP::MakeTempDir("tarvisk-rabbitmq");
  const auto Ports = PickPorts(FAddress, 7);
  auto Next = Ports.begin();
  const int EpmdPort = *Next++, AmqpPort = *Next++, DistPort = *Next++;
  FPort = *Next++;
  FRefusingPort = *Next++;
  FWebSocketPort = *Next++;

  Write(FDir + "/rabbitmq.conf",
        "listeners.tcp.1 = " + FAddress + ":" + std::to_string(AmqpPort) + "\n" +
            "mqtt.listeners.tcp.1 = " + FAddress + ":" + std::to_string(FPort) + "\n" +
            "mqtt.listeners.tcp.2 = " + FAddress + ":" + std::to_string(FRefusingPort) + "\n" +
            "web_mqtt.tcp.ip = " + FAddress + "\n" +
            "web_mqtt.tcp.port = " + std::to_string(FWebSocketPort) + "\n" +
            "mqtt.allow_anonymous = true\n"
            "mqtt.default_user = guest\n"
            "mqtt.default_pass = guest\n"
            "mqtt.vhost = /\n"
            "load_definitions = " +
            FDir + "/definitions.json\n");
  // With definitions loaded at boot the node creates no default user: guest is defined here.
  Write(FDir + "/definitions.json",
        R"({"users": [{"name": "guest", "password": "guest", "tags": "administrator"}],
  "vhosts": [{"name": "/"}],
  "permissions": [{"user": "guest", "vhost": "/", "configure": ".*", "write": ".*", "read": ".*"}],
  "global_parameters": [{"name": "mqtt_port_to_vhost_mapping", "value": {")" +
            std::to_string(FRefusingPort) + R"(": "no-such-vhost"}}]}
)");
  // What `rabbitmq-plugins enable --offline rabbitmq_mqtt rabbitmq_web_mqtt` writes, in the
  // node's own file.
  Write(FDir + "/enabled_plugins", "[rabbitmq_mqtt,rabbitmq_web_mqtt].\n");
  Write(FDir + "/rabbitmq-env.conf", "");

  try {
    BP::TChild EpmdChild;
    EpmdChild.Argv = {Epmd, "-address", FAddress, "-port", std::to_string(EpmdPort)};
    EpmdChild.OutputPath = FDir + "/epmd.log";
    FEpmd = BP::Spawn(EpmdChild);
    const auto EpmdDeadline = std::chrono::steady_clock::now() + 20s;
    while (!BP::CanConnect(FAddress, EpmdPort)) {
      if (std::chrono::steady_clock::now() > EpmdDeadline)
        throw std::runtime_error("epmd did not listen on " + FAddress + ":" +
                                 std::to_string(EpmdPort));
      std::this_thread::sleep_for(10ms);
    }

    BP::TChild Node;
    Node.Argv = {Server};
    Node.WorkDir = FDir;
    Node.OutputPath = FDir + "/server.log";
    const std::string NodeName =
        "tarvisk-" + std::to_string(::getpid()) + "-" + std::to_string(FPort) + "@localhost";
    Node.Environment = {
        "HOME=" + FDir,  // the Erlang cookie is written here
        "RABBITMQ_CONF_ENV_FILE=" + FDir + "/rabbitmq-env.conf",
        "RABBITMQ_CONFIG_FILE=" + FDir + "/rabbitmq.conf",
        "RABBITMQ_ADVANCED_CONFIG_FILE=" + FDir + "/advanced.config",
        "RABBITMQ_ENABLED_PLUGINS_FILE=" + FDir + "/enabled_plugins",
        "RABBITMQ_NODENAME=" + NodeName,
        "RABBITMQ_NODE_IP_ADDRESS=" + FAddress,
        "RABBITMQ_NODE_PORT=" + std::to_string(AmqpPort),
        "RABBITMQ_DIST_PORT=" + std::to_string(DistPort),
        "RABBITMQ_MNESIA_BASE=" + FDir + "/mnesia",
        "RABBITMQ_LOG_BASE=" + FDir + "/log",
        "RABBITMQ_PID_FILE=" + FDir + "/rabbitmq.pid",
        "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}",
        "ERL_EPMD_ADDRESS=" + FAddress,
        "ERL_EPMD_PORT=" + std::to_string(EpmdPort),
    };
    // The script runs the node as its child and stops it on SIGTERM (also the parent-death signal).
    FServer = BP::Spawn(Node);

    const auto Deadline = std::chrono::steady_clock::now() + StartLimit;
    for (;;) {
      int Status = 0;
      if (::waitpid(FServer, &Status, WNOHANG) == FServer) {
        FServer = -1;
        throw std::runtime_error("RabbitMQ ended at start-up (" + BP::DescribeStatus(Status) +
                                 "); its output:\n" + BP::ReadFile(FDir + "/server.log"));
      }
      // The listeners open before the definitions (user, virtual host) are loaded: ready once a
      // real client can connect and publish.
      if (BP::CanConnect(FAddress, FPort) && BP::CanConnect(FAddress, FRefusingPort) &&
          BP::CanConnect(FAddress, FWebSocketPort) &&
          BP::MosquittoPubTo(FAddress, FPort, {"-t", "tarvisk/ready", "-n", "-q", "1"}) == 0)
        break;
      if (std::chrono::steady_clock::now() > Deadline)
        throw std::runtime_error(
            "RabbitMQ's MQTT listeners did not admit a client within 180 s; its output:\n" +
            BP::ReadFile(FDir + "/server.log"));
      std::this_thread::sleep_for(50ms);
    }
  } catch (...) {
    Stop();
    throw;
  }
}

TRabbitMQ::~TRabbitMQ() {
  Stop();
}

void TRabbitMQ::Stop() {
  BP::Stop(FServer, 30000ms);
  FServer = -1;
  BP::Stop(FEpmd, 5000ms);
  FEpmd = -1;
  std::error_code Ec;
  if (!FDir.empty()) std::filesystem::remove_all(FDir, Ec);
}
