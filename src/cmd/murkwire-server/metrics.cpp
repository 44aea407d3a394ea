// The counters' registry and its Prometheus text: families in a fixed order, each with its HELP
// and TYPE lines, the per-port ones labelled with the port.
#include "murkwire-server/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <set>

#include "murkwire/base/log.hpp"

namespace murkwire::server {

namespace {

constexpr std::string_view endNames[endCount] = {
    "served", "bad_header", "replay", "refused", "dial_failure", "timeout", "cap", "unchecked"};

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Takes labels already formatted and without braces; an empty string gives a bare name.
void sample(std::string& out, std::string_view name, const std::string& labels, double v) {
  out += name;
  if (!labels.empty()) out += "{" + labels + "}";
  char num[64];
  // printf may spell it "nan" or "-nan", so the text is fixed here. Below, whole numbers under
  // 1e15 print without fraction or exponent, 1234567 as "1234567"; the rest get 17 significant
  // digits, enough to read back the same double.
  if (std::isnan(v))
    snprintf(num, sizeof num, "NaN");
  else if (v == std::floor(v) && std::fabs(v) < 1e15)
    snprintf(num, sizeof num, "%.0f", v);
  else
    snprintf(num, sizeof num, "%.17g", v);
  out += ' ';
  out += num;
  out += '\n';
}

// Each counter is read on its own, so one scrape may catch a connection in some counters and not
// yet in others.
double load(const std::atomic<uint64_t>& a) {
  return static_cast<double>(a.load(std::memory_order_relaxed));
}

// The families of one set of counters: prefix names them, label (possibly empty) is put in
// front of the labels of each sample.
struct Labelled {
  std::string label;
  // Borrowed: whoever builds the set keeps the counters alive until rendering is done.
  const Counters* c;
};

void renderCounters(std::string& out, std::string_view prefix, std::string_view scope,
                    const std::vector<Labelled>& sets) {
  auto join = [](const std::string& a, const std::string& b) {
    return a.empty() ? b : b.empty() ? a : a + "," + b;
  };
  const std::string p(prefix);
  family(out, p + "connections_accepted_total", "counter",
         "Client connections accepted" + std::string(scope) + ".");
  for (const auto& s : sets)
    sample(out, p + "connections_accepted_total", s.label, load(s.c->accepted));
  family(out, p + "connections_active", "gauge",
         "Client connections open now" + std::string(scope) + ".");
  for (const auto& s : sets)
    sample(out, p + "connections_active", s.label,
           static_cast<double>(s.c->active.load(std::memory_order_relaxed)));
  family(out, p + "connections_ended_total", "counter",
         "Client connections ended" + std::string(scope) + ", by how they ended.");
  for (const auto& s : sets)
    for (size_t e = 0; e < endCount; e++)
      sample(out, p + "connections_ended_total",
             join(s.label, "end=\"" + std::string(endNames[e]) + "\""), load(s.c->ended[e]));
  family(out, p + "bytes_total", "counter",
         "Bytes relayed" + std::string(scope) +
             " by connections that have ended: up from clients to destinations, down back.");
  for (const auto& s : sets) {
    sample(out, p + "bytes_total", join(s.label, "direction=\"up\""), load(s.c->bytesUp));
    sample(out, p + "bytes_total", join(s.label, "direction=\"down\""), load(s.c->bytesDown));
  }
  family(out, p + "replay_turnovers_total", "counter",
         "Times the replay memory" + std::string(scope) +
             " forgot its older generation, as of the last minute.");
  for (const auto& s : sets)
    sample(out, p + "replay_turnovers_total", s.label, load(s.c->replayTurnovers));
}

}  // namespace

std::string_view endName(End e) { return endNames[static_cast<size_t>(e)]; }

// The caller shares ownership, so its counters outlive removal by keepPorts. A port asked for
// again after that starts from zero.
std::shared_ptr<Counters> Metrics::port(int64_t port) {
  std::lock_guard lock(mu_);
  auto& c = ports_[port];
  if (!c) c = std::make_shared<Counters>();
  return c;
}

std::shared_ptr<Counters> Metrics::shownPort(int64_t port) {
  std::lock_guard lock(mu_);
  auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : it->second;
}

void Metrics::keepPorts(const std::vector<int64_t>& ports) {
  const std::set<int64_t> keep(ports.begin(), ports.end());
  std::lock_guard lock(mu_);
  std::erase_if(ports_, [&](const auto& p) { return !keep.contains(p.first); });
}

void Metrics::addGauge(std::string name, std::string help, std::function<double()> read) {
  std::lock_guard lock(mu_);
  gauges_.push_back({std::move(name), std::move(help), std::move(read)});
}

std::string Metrics::render() const {
  std::string out;
  out.reserve(4096);
  renderCounters(out, "murkwire_", "", {{"", &total}});
  std::lock_guard lock(mu_);
  if (!ports_.empty()) {
    std::vector<Labelled> sets;
    for (const auto& [port, c] : ports_)
      sets.push_back({"port=\"" + std::to_string(port) + "\"", c.get()});
    renderCounters(out, "murkwire_port_", " on a port", sets);
  }
  for (const auto& g : gauges_) {
    family(out, g.name, "gauge", g.help);
    sample(out, g.name, "", g.read());
  }
  family(out, "murkwire_log_dropped_lines_total", "counter",
         "Log lines dropped because the log's output did not take them in time.");
  sample(out, "murkwire_log_dropped_lines_total", "", static_cast<double>(logDroppedLines()));
  family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  sample(out, "process_open_fds", "", static_cast<double>(openDescriptors()));
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    sample(out, "process_max_fds", "", static_cast<double>(rl.rlim_cur));
  }
  family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  sample(out, "process_resident_memory_bytes", "", static_cast<double>(residentBytes()));
  return out;
}

Metrics& metrics() {
  // Never destroyed: workers may still count while the process exits.
  static Metrics* m = new Metrics();
  return *m;
}

int64_t openDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int64_t n = 0;
  // Skips "." and "..": entries ., .., 0, 1, 2 and 3 count as 4, and 3 are returned.
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

int64_t residentBytes() {
  FILE* f = fopen("/proc/self/statm", "re");
  if (!f) return -1;
  long long size = 0, resident = 0;
  // The first two fields are total and resident size in pages; 2560 resident pages of 4096 bytes
  // make 10485760.
  const int got = fscanf(f, "%lld %lld", &size, &resident);
  fclose(f);
  if (got != 2) return -1;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace murkwire::server
