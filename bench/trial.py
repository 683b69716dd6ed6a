#!/usr/bin/env python3
"""An operator's trial of the Prometheus endpoint: Debian's Tomcat 10 under the agent and the
companion, scraped every 2 s by two real Prometheus servers (one asking for protobuf with native
histograms, one reading the text format's classic buckets), loaded by wrk on three pages of the
e2e webapp in turn, with a JFR recording at threshold 0 beside it. After each run it prints a
table: counter resets seen by Prometheus, increase() against the endpoint's own difference, and
native quantiles against JFR's. A measurement program, not a test: it prints what it measured
and whether each figure met its bound.

    taskset -c 4-14 bench/trial.py                      # JDK 17 and 25, G1 and Shenandoah, 60 s a page
    bench/trial.py --seconds 10 --jdks /usr/lib/jvm/temurin-25-jdk-amd64 --gcs G1
    bench/trial.py --out bench/results/trial.md
"""
import argparse
import datetime
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JDKS = ["/usr/lib/jvm/java-17-openjdk-amd64", "/usr/lib/jvm/temurin-25-jdk-amd64"]
GCS = {"G1": "-XX:+UseG1GC", "Shenandoah": "-XX:+UseShenandoahGC", "ZGC": "-XX:+UseZGC"}
PAGES = ["alloc.jsp", "contend.jsp", "wait.jsp"]
SERVER_CPUS = "8-14"   # Tomcat and Prometheus; wrk on 4-7
WRK_CPUS = "4-7"
INCREASE_BOUND = 0.01
QUANTILE_BOUND = 0.05
CLASSIC_BOUND = 0.25   # docs/prometheus.md: classic buckets between 32 µs and 131 ms

# Every event of the four at threshold 0, without stacks: the durations are what is compared.
JFC = """<?xml version="1.0" encoding="UTF-8"?>
<configuration version="2.0" label="trial" description="bench/trial.py: pauses and monitors at threshold 0">
  <event name="jdk.GarbageCollection"><setting name="enabled">true</setting><setting name="threshold">0 ms</setting></event>
  <event name="jdk.GCPhasePause"><setting name="enabled">true</setting><setting name="threshold">0 ms</setting></event>
  <event name="jdk.JavaMonitorEnter"><setting name="enabled">true</setting><setting name="threshold">0 ms</setting><setting name="stackTrace">false</setting></event>
  <event name="jdk.JavaMonitorWait"><setting name="enabled">true</setting><setting name="threshold">0 ms</setting><setting name="stackTrace">false</setting></event>
</configuration>
"""


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url, timeout=30):
    with urllib.request.urlopen(urllib.request.Request(url), timeout=timeout) as r:
        return r.status, r.read().decode()


# --- the endpoint's text exposition -------------------------------------------------------

def parse_exposition(text):
    """(types, samples): the families' types from the TYPE lines, and {(name, labels): value}."""
    types, samples = {}, {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ", 3)
            types[name] = kind.strip()
        elif line and not line.startswith("#"):
            if "{" in line:
                close = line.rindex("}")
                name, labels, rest = line[:line.index("{")], line[line.index("{") + 1:close], line[close + 1:]
            else:
                name, rest = line.split(" ", 1)
                labels = ""
            samples[(name, labels)] = float(rest.split()[0])
    return types, samples


def total(samples, name):
    return sum(v for (n, _), v in samples.items() if n == name)


# --- Prometheus ---------------------------------------------------------------------------

class Prometheus:
    def __init__(self, binary, folder, target, interval, native):
        self.folder = folder
        os.makedirs(folder)
        self.port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        self.native = native
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: %ds\n  scrape_timeout: %ds\n  evaluation_interval: %ds\n"
                    "scrape_configs:\n  - job_name: tomcat\n    static_configs:\n      - targets: ['%s']\n"
                    % (interval, interval, interval, target))
        cmd = ["taskset", "-c", SERVER_CPUS, binary, "--config.file=" + config,
               "--storage.tsdb.path=" + os.path.join(folder, "data"),
               "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"]
        if native:
            cmd.append("--enable-feature=native-histograms")
        self.log = open(os.path.join(folder, "prometheus.log"), "w")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("prometheus exited: " + open(self.log.name).read())
            try:
                if http_get(self.base + "/-/ready", 2)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.2)
        raise RuntimeError("prometheus not ready in 30 s")

    def api(self, expr, at=None):
        q = {"query": expr}
        if at is not None:
            q["time"] = "%.3f" % at
        try:
            _, body = http_get(self.base + "/api/v1/query?" + urllib.parse.urlencode(q))
        except urllib.error.HTTPError as e:
            raise RuntimeError("query %s: %s %s" % (expr, e.code, e.read().decode()))
        d = json.loads(body)
        if d.get("status") != "success":
            raise RuntimeError("query %s: %s" % (expr, body))
        return d["data"]["result"]

    def scalar(self, expr, at):
        """The value of a query that gives at most one series (NaN for none)."""
        r = self.api(expr, at)
        if not r:
            return float("nan")
        if len(r) != 1:
            raise RuntimeError("%s gave %d series" % (expr, len(r)))
        return float(r[0]["value"][1])

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


# --- Tomcat -------------------------------------------------------------------------------

def make_base(home, base, port):
    for d in ("conf", "logs", "temp", "work", "webapps/load"):
        os.makedirs(os.path.join(base, d), exist_ok=True)
    for f in ("web.xml", "logging.properties", "catalina.properties", "context.xml"):
        shutil.copy(os.path.join(home, "etc", f), os.path.join(base, "conf", f))
    with open(os.path.join(base, "conf/server.xml"), "w") as f:
        f.write("""<?xml version="1.0" encoding="UTF-8"?>
<Server port="-1" shutdown="SHUTDOWN">
  <Service name="Catalina">
    <Connector address="127.0.0.1" port="%d" protocol="HTTP/1.1" connectionTimeout="20000"/>
    <Engine name="Catalina" defaultHost="localhost">
      <Host name="localhost" appBase="webapps" unpackWARs="false" autoDeploy="false"/>
    </Engine>
  </Service>
</Server>
""" % port)
    # The e2e test's pages; they start no HTTP session, which wrk, sending no cookie, would
    # otherwise start at every request, filling a 256 MB heap within the first minute.
    webapp = os.path.join(ROOT, "test/e2e/webapp")
    for f in os.listdir(webapp):
        shutil.copy(os.path.join(webapp, f), os.path.join(base, "webapps/load", f))

def jdk_feature(jdk):
    out = subprocess.run([os.path.join(jdk, "bin/java"), "-version"], capture_output=True, text=True).stderr
    m = re.search(r'version "(\d+)', out)
    return int(m.group(1))


def wrk(port, page, seconds):
    out = subprocess.run(["taskset", "-c", WRK_CPUS, "wrk", "-t2", "-c16", "-d%ds" % seconds, "--timeout", "10s",
                          "http://127.0.0.1:%d/load/%s" % (port, page)], capture_output=True, text=True).stdout
    m = re.search(r"(\d+) requests in", out)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return (int(m.group(1)) if m else 0), (int(bad.group(1)) if bad else 0)


# --- one run ------------------------------------------------------------------------------

def diagnose(jdk, pid, tmp):
    """The server's threads, when it stops answering: jcmd's thread dump, and where that cannot
    reach the JVM (no safepoint is reached), gdb's native stacks. Written to tmp/diagnosis.txt."""
    path = os.path.join(tmp, "diagnosis.txt")
    with open(path, "w") as f:
        for cmd, limit in (([os.path.join(jdk, "bin/jcmd"), str(pid), "Thread.print"], 30),
                           (["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"], 120)):
            f.write("$ %s\n" % " ".join(cmd))
            f.flush()
            try:
                r = subprocess.run(["taskset", "-c", SERVER_CPUS] + cmd, capture_output=True, text=True, timeout=limit)
                f.write(r.stdout + r.stderr)
            except subprocess.TimeoutExpired:
                f.write("(no answer within %d s)\n" % limit)
            f.flush()
    log("  the server stopped answering; its threads are in " + path)
    return path


def rel(a, b):
    """|a − b| / |b|, NaN where b is 0 and a is not."""
    if b == 0:
        return 0.0 if a == 0 else float("nan")
    return abs(a - b) / abs(b)


def fmt(x, digits=1):
    if isinstance(x, float) and x != x:
        return "n/a"
    return ("%%.%df" % digits) % x


def native_raw_check(prom, family, at):
    """The raw native samples of every series of a family: (series, samples, decreases). A
    decrease is a sample whose count, sum or any bucket's count is below the previous sample's."""
    series = samples = decreases = 0
    for s in prom.api("%s[1h]" % family, at):
        series += 1
        prev = None
        for _, h in s.get("histograms", []):
            samples += 1
            buckets = {(b[1], b[2]): float(b[3]) for b in h.get("buckets", [])}
            cur = (float(h["count"]), float(h["sum"]), buckets)
            if prev is not None:
                down = cur[0] < prev[0] or cur[1] < prev[1]
                down = down or any(buckets.get(k, 0.0) < v for k, v in prev[2].items())
                decreases += down
            prev = cur
    return series, samples, decreases


def run(args, jdk, gc, tmp):
    feature = jdk_feature(jdk)
    name = "JDK %d, %s" % (feature, gc)
    log("== %s" % name)
    base = os.path.join(tmp, "tomcat")
    port, metrics_port = free_port(), free_port()
    make_base(args.tomcat, base, port)
    jfc = os.path.join(tmp, "trial.jfc")
    with open(jfc, "w") as f:
        f.write(JFC)
    jfr = os.path.join(tmp, "trial.jfr")
    opts = ["-Xmx256m", GCS[gc],
            "-agentpath:" + os.path.join(args.build, "src/libJvmProfAgent.so"),
            "-javaagent:%s=prometheus=127.0.0.1:%d" % (os.path.join(args.build, "java/agent/jvmprof-agent.jar"), metrics_port),
            "-XX:StartFlightRecording=name=trial,settings=%s,filename=%s" % (jfc, jfr)]
    if args.xlog != "none":
        opts.append("-Xlog:%s:file=%s" % (args.xlog, os.path.join(base, "logs/gc.log")))
    if feature >= 22:
        opts.append("--enable-native-access=ALL-UNNAMED")
    env = dict(os.environ, CATALINA_HOME=args.tomcat, CATALINA_BASE=base, JAVA_HOME=jdk,
               CATALINA_OPTS=" ".join(opts), JAVA_OPTS="")
    out = open(os.path.join(tmp, "catalina.out"), "w")
    # catalina.sh run execs the JVM, as taskset does: the pid is the server's.
    tomcat = subprocess.Popen(["taskset", "-c", SERVER_CPUS, os.path.join(args.tomcat, "bin/catalina.sh"), "run"],
                              env=env, stdout=out, stderr=subprocess.STDOUT, cwd=base)
    proms = []
    try:
        deadline = time.time() + 90
        ready = False
        while time.time() < deadline and tomcat.poll() is None and not ready:
            try:
                # The first request of each page compiles it: all before any window.
                ready = all(http_get("http://127.0.0.1:%d/load/%s" % (port, p), 60)[0] == 200 for p in PAGES)
                ready = ready and http_get("http://127.0.0.1:%d/metrics" % metrics_port)[0] == 200
            except OSError:
                time.sleep(0.5)
        if not ready:
            raise RuntimeError("Tomcat did not come up: " + open(out.name).read()[-3000:])
        target = "127.0.0.1:%d" % metrics_port
        native = Prometheus(args.prometheus, os.path.join(tmp, "prom-native"), target, args.interval, True)
        proms.append(native)
        classic = Prometheus(args.prometheus, os.path.join(tmp, "prom-classic"), target, args.interval, False)
        proms.append(classic)
        # Both have scraped a few times before the window.
        time.sleep(3 * args.interval + 1)
        for p in proms:
            if p.scalar("up", None) != 1:
                raise RuntimeError("a Prometheus does not see the endpoint up")

        types, a = parse_exposition(http_get("http://%s/metrics" % target)[1])
        ts = time.time()
        # Idle until each server has scraped after ts: the window's first scrapes see its start.
        time.sleep(args.interval + 1)
        pages = []
        for page in PAGES:
            t0 = time.time()
            requests, bad = wrk(port, page, args.seconds)
            pages.append((page, requests, bad, time.time() - t0))
            log("  %s: %d requests, %d not 2xx" % (page, requests, bad))
            if requests == 0:
                raise RuntimeError("no request of %s answered in %d s (the threads: %s)"
                                   % (page, args.seconds, diagnose(jdk, tomcat.pid, tmp)))
        # Idle until a labelled pause (counted a second after its end) has been scraped by both.
        time.sleep(2 * args.interval + 2)
        types_b, b = parse_exposition(http_get("http://%s/metrics" % target)[1])
        te = time.time()
        types.update(types_b)
        time.sleep(args.interval + 1)
        subprocess.run([os.path.join(jdk, "bin/jcmd"), str(tomcat.pid), "JFR.dump", "name=trial", "filename=" + jfr],
                       capture_output=True, check=True)
        jfr_out = subprocess.run(["taskset", "-c", SERVER_CPUS, os.path.join(jdk, "bin/java"),
                                  os.path.join(ROOT, "bench/trial/TrialJfr.java"), jfr,
                                  str(int(ts * 1000)), str(int(te * 1000))],
                                 capture_output=True, text=True, check=True).stdout
        jfr_stats = {}
        for line in jfr_out.splitlines():
            t, n, p50, p99, tot, n50, n99 = line.split()
            jfr_stats[t] = (int(n), float(p50), float(p99), float(tot), float(n50), float(n99))
        with open(out.name) as f:
            oom = f.read().count("OutOfMemoryError")
        return judge(name, feature, gc, args, types, a, b, ts, te, native, classic, jfr_stats, pages, oom)
    finally:
        for p in proms:
            p.stop()
        if tomcat.poll() is None:
            tomcat.send_signal(signal.SIGTERM)
            try:
                tomcat.wait(30)
            except subprocess.TimeoutExpired:
                tomcat.kill()
                tomcat.wait()
        out.close()


def scrape_edges(prom, ts, te):
    """The first scrape after ts and the last at or before te, from the raw samples of `up`."""
    r = prom.api("up[%ds]" % (int(te - ts) + 10), te)
    times = [float(t) for t, _ in r[0]["values"]]
    inside = [t for t in times if ts < t <= te]
    return inside[0], inside[-1]


def judge(name, feature, gc, args, types, a, b, ts, te, native, classic, jfr, pages, oom):
    rows = []  # (check, figure, bound, met)

    def row(check, figure, bound, met):
        rows.append((check, figure, bound, "yes" if met else "**no**"))

    row("the server's health: OutOfMemoryError in its output", "%d" % oom, "0", oom == 0)

    histograms = sorted(n for n, k in types.items() if k == "histogram")
    counters = sorted(n for n, k in types.items() if k == "counter")

    # resets() over the whole run, a query per series name (resets() drops the name).
    def resets(prom, names):
        found = bad = 0
        for n in names:
            for s in prom.api("resets(%s[1h])" % n, te):
                found += 1
                bad += float(s["value"][1]) > 0
        return found, bad

    for prom, label in ((native, "native"), (classic, "classic")):
        found, bad = resets(prom, counters)
        row("resets() > 0, counter series `jvmprof_*_total` (%s server)" % label, "%d of %d" % (bad, found), "0",
            bad == 0 and found > 0)
    found, bad = resets(classic, [h + s for h in histograms for s in ("_bucket", "_count", "_sum")])
    row("resets() > 0, classic histogram series (`_bucket`, `_count`, `_sum`)", "%d of %d" % (bad, found), "0",
        bad == 0 and found > 0)
    # Whether 2.42's resets() reads native samples at all: changes() reads the same float points.
    nat_resets = nat_changes = nat_series = 0
    for h in histograms:
        for s in native.api("resets(%s[1h])" % h, te):
            nat_series += 1
            nat_resets += float(s["value"][1]) > 0
        for s in native.api("changes(%s[1h])" % h, te):
            nat_changes += float(s["value"][1]) > 0
    series = samples = decreases = 0
    for h in histograms:
        s1, s2, s3 = native_raw_check(native, h, te)
        series, samples, decreases = series + s1, samples + s2, decreases + s3
    row("native histograms: resets() > 0 / changes() > 0 (2.42 reads their float value only)",
        "%d / %d of %d" % (nat_resets, nat_changes, nat_series), "informative", True)
    row("native histograms, raw samples: a count, sum or bucket below the previous sample",
        "%d in %d samples of %d series" % (decreases, samples, series), "0", decreases == 0 and samples > 0)

    # increase() over the window, evaluated at the last scrape before te over a range that starts
    # 1 ms before the first scrape after ts: Prometheus extrapolates by 1 ms in the window's length.
    edges = {p: scrape_edges(p, ts, te) for p in (native, classic)}

    def increase(prom, expr_of_range):
        s1, s2 = edges[prom]
        rng = "%dms" % int(round((s2 - s1) * 1000 + 1))
        return prom.scalar(expr_of_range(rng), s2)

    def naive(prom, expr_of_range):
        return prom.scalar(expr_of_range("%dms" % int((te - ts) * 1000)), te)

    checks = [
        ("jvmprof_gc_pauses_total", "pauses"),
        ("jvmprof_monitor_waits_total", "monitor waits"),
        ("jvmprof_monitor_contended_enters_total", "contended enters"),
    ]
    for fam, label in checks:
        if fam not in types:
            row("increase(%s)" % fam, "family absent from the endpoint", "", False)
            continue
        own = total(b, fam) - total(a, fam)
        for prom, where in ((native, "native"), (classic, "classic")):
            got = increase(prom, lambda r: "sum(increase(%s[%s]))" % (fam, r))
            raw = naive(prom, lambda r: "sum(increase(%s[%s]))" % (fam, r))
            d = rel(got, own)
            row("%s: increase() on the %s server vs the endpoint's own difference" % (label, where),
                "%s vs %d (%s %%; over [ts, te] unaligned: %s)" % (fmt(got), own, fmt(100 * d, 2), fmt(raw)),
                "1 %", d <= INCREASE_BOUND)
    fam = "jvmprof_gc_pause_seconds"
    if fam in types:
        own = total(b, fam + "_count") - total(a, fam + "_count")
        got_n = increase(native, lambda r: "sum(histogram_count(increase(%s[%s])))" % (fam, r))
        got_c = increase(classic, lambda r: "sum(increase(%s_count[%s]))" % (fam, r))
        for got, where in ((got_n, "native server, histogram_count"), (got_c, "classic server, `_count`")):
            d = rel(got, own)
            row("pause histogram's count: increase() on the %s vs the endpoint's" % where,
                "%s vs %d (%s %%)" % (fmt(got), own, fmt(100 * d, 2)), "1 %", d <= INCREASE_BOUND)
        # A pause kind whose series begins inside the window: 2.42 reads no created timestamp, so
        # increase() starts from its first scrape and leaves out what that scrape held.
        born = {l: v for (n, l), v in b.items() if n == fam + "_count" and (n, l) not in a}
        first = 0.0
        s1, s2 = edges[classic]
        for series in classic.api("%s_count[%dms]" % (fam, int(round((s2 - s1) * 1000 + 1))), s2):
            m = series["metric"]
            key = ",".join('%s="%s"' % (k, m[k]) for k in ("gc", "action", "cause") if k in m)
            if key in born:
                first += float(series["values"][0][1])
        row("pause kinds first seen in the window: series, their count at their first scrape",
            "%d: %s (%s)" % (len(born), fmt(first, 0), "; ".join(born) or "none"), "informative", True)

    # Quantiles against JFR over the same window; JFR's events are taken by their end in (ts, te].
    quantiles = [
        ("jvmprof_gc_pause_seconds", "jdk.GCPhasePause", "GC pauses"),
        ("jvmprof_monitor_contended_enter_seconds", "jdk.JavaMonitorEnter", "contended enters"),
        ("jvmprof_monitor_wait_seconds", "jdk.JavaMonitorWait", "monitor waits"),
    ]
    for fam, event, label in quantiles:
        if fam not in types:
            row("%s quantiles" % label, "family %s absent from the endpoint" % fam, "", False)
            continue
        n, p50, p99, _, n50, n99 = jfr[event]
        own = total(b, fam + "_count") - total(a, fam + "_count")
        row("%s: count in the window, endpoint vs JFR %s" % (label, event), "%d vs %d" % (own, n), "informative", True)
        own_sum = 1e6 * (total(b, fam + "_sum") - total(a, fam + "_sum"))
        mean, jmean = (own_sum / own if own else float("nan")), (jfr[event][3] / n if n else float("nan"))
        row("%s: mean in the window, endpoint (`_sum`/`_count`) vs JFR, µs" % label,
            "%s vs %s (%s µs apart)" % (fmt(mean), fmt(jmean), fmt(mean - jmean)), "informative", True)
        for q, ref, sim in ((0.5, p50, n50), (0.99, p99, n99)):
            got = 1e6 * increase(native, lambda r: "histogram_quantile(%g, sum(rate(%s[%s])))" % (q, fam, r))
            d = rel(got, ref)
            row("%s p%d: native histogram_quantile vs JFR, µs" % (label, int(q * 100)),
                "%s vs %s (%s %%)" % (fmt(got), fmt(ref), fmt(100 * d, 1)), "5 %", d <= QUANTILE_BOUND)
            row("%s p%d: the same vs JFR's samples put through the agent's buckets and schema 4, µs" % (label, int(q * 100)),
                "%s vs %s (%s %%)" % (fmt(got), fmt(sim), fmt(100 * rel(got, sim), 1)), "informative", True)
            got_c = 1e6 * increase(classic, lambda r: "histogram_quantile(%g, sum by (le) (rate(%s_bucket[%s])))" % (q, fam, r))
            d = rel(got_c, ref)
            row("%s p%d: classic histogram_quantile vs JFR, µs" % (label, int(q * 100)),
                "%s vs %s (%s %%)" % (fmt(got_c), fmt(ref), fmt(100 * d, 1)), "25 % (classic buckets)", d <= CLASSIC_BOUND)
    gcn, lp50, lp99 = jfr["jdk.GarbageCollection.longestPause"][:3]
    row("JFR jdk.GarbageCollection in the window: collections, longestPause p50 / p99, µs",
        "%d, %s / %s" % (gcn, fmt(lp50), fmt(lp99)), "informative", True)

    lines = ["### %s" % name, "",
             "Window %s to %s UTC (%.0f s); loads: %s." % (
                 datetime.datetime.utcfromtimestamp(ts).strftime("%H:%M:%S"),
                 datetime.datetime.utcfromtimestamp(te).strftime("%H:%M:%S"), te - ts,
                 ", ".join("%s %d requests (%d not 2xx)" % (p, n, bad) for p, n, bad, _ in pages)),
             "", "| check | measured | bound | met |", "|---|---|---|---|"]
    lines += ["| %s | %s | %s | %s |" % r for r in rows]
    return "\n".join(lines) + "\n", rows


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--tomcat", default="/usr/share/tomcat10")
    p.add_argument("--prometheus", default="/usr/bin/prometheus")
    p.add_argument("--jdks", default=",".join(JDKS))
    p.add_argument("--gcs", default="G1,Shenandoah", help="of " + ", ".join(GCS))
    p.add_argument("--seconds", type=int, default=60, help="wrk's length per page")
    p.add_argument("--interval", type=int, default=2, help="the scrape interval, s")
    p.add_argument("--xlog", default="gc*", help="the tags of the server's -Xlog (gc* by default; none for no -Xlog)")
    p.add_argument("--out", help="also write the tables to this markdown file")
    p.add_argument("--keep", action="store_true", help="keep the temporary folders")
    args = p.parse_args()
    started = datetime.datetime.utcnow()
    version = subprocess.run([args.prometheus, "--version"], capture_output=True, text=True)
    header = ["# Prometheus trial: Tomcat 10 under load, two Prometheus servers, JFR", "",
              "Run %s UTC by `bench/trial.py --seconds %d --interval %d --jdks %s --gcs %s --xlog '%s'`; %s; wrk -t2 -c16 %d s per page "
              "(%s), scrapes every %d s." % (started.strftime("%Y-%m-%d %H:%M"), args.seconds, args.interval, args.jdks,
                                             args.gcs, args.xlog, (version.stdout or version.stderr).splitlines()[0],
                                             args.seconds, ", ".join(PAGES), args.interval), ""]
    print("\n".join(header), flush=True)
    sections, failed = [], []
    for jdk in args.jdks.split(","):
        for gc in args.gcs.split(","):
            tmp = tempfile.mkdtemp(prefix="jvmprof-trial-")
            try:
                text, rows = run(args, jdk, gc, tmp)
                failed += ["%s: %s (%s)" % (text.splitlines()[0][4:], r[0], r[1]) for r in rows if r[3] != "yes"]
            except Exception as e:  # a run that could not be measured is reported, and the others go on
                text = "### %s, %s\n\nnot measured: %s\n" % (jdk, gc, e)
                failed.append("%s %s: not measured" % (jdk, gc))
                keep = True
            else:
                keep = args.keep
            finally:
                if keep:
                    log("kept " + tmp)
                else:
                    shutil.rmtree(tmp, ignore_errors=True)
            print(text, flush=True)
            sections.append(text)
    summary = ["## Outside their bounds", ""] + (["- " + f for f in failed] if failed else ["none"]) + [""]
    print("\n".join(summary))
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(header) + "\n" + "\n".join(sections) + "\n" + "\n".join(summary))


if __name__ == "__main__":
    main()
