#!/usr/bin/env python3
"""The agent's cost on a real server: Debian's Jetty 9 saturated by wrk on loopback, serving a servlet
whose requests borrow from a small pool under its monitor (server/, so that some requests wait), every
statistic on, sampled with `perf record -e cpu-clock` (no hardware counters needed). Prints a markdown table:
the share of the server's CPU samples in the agent's library, and in the JVM's JVM TI code (the
delivery of the same events), with and without the agent, and the agent's CPU time per event (a wait
or a contended enter, each a pair of callbacks). A measurement to report, not a test.

    bench/server.py --build DIR [--jdks DIR,DIR] [--server-cpus 8-11] [--load-cpus 4-7] [--seconds 15]
                    [--agent LIB,LIB] [--no-baseline]

With --agent, each round runs each of the given builds of the library in turn (interleaved, so that
a drift of the machine falls on all of them alike).
"""
import argparse
import os
import re
import shutil
import sys
import socket
import subprocess
import tempfile
import time
import urllib.request

ap = argparse.ArgumentParser()
ap.add_argument("--build", required=True)
ap.add_argument("--jdks", default="/usr/lib/jvm/java-17-openjdk-amd64,/usr/lib/jvm/temurin-25-jdk-amd64")
ap.add_argument("--server-cpus", default="8-11")
ap.add_argument("--load-cpus", default="4-7")
ap.add_argument("--seconds", type=int, default=15)
ap.add_argument("--rounds", type=int, default=2)
ap.add_argument("--frequency", type=int, default=20000, help="samples a second on each CPU")
ap.add_argument("--agent", default=None, help="other builds of the library (each named libJvmProfAgent.so), comma-separated")
ap.add_argument("--no-baseline", action="store_true", help="leave out the runs without the agent")
ap.add_argument("--stats", default="all", help="the companion's stats= lists to run interleaved, ';'-separated")
args = ap.parse_args()

B = os.path.abspath(args.build)
AGENTS = [os.path.abspath(a) for a in args.agent.split(",")] if args.agent else [os.path.join(B, "src", "libJvmProfAgent.so")]
COMPANION = os.path.join(B, "java", "agent", "jvmprof-agent.jar")
JETTY = "/usr/share/jetty9"
JDKS = [j for j in args.jdks.split(",") if os.path.exists(os.path.join(j, "bin", "java"))]
ROOT = os.path.dirname(os.path.abspath(__file__))
for tool in ("perf", "wrk", "taskset"):
    if not shutil.which(tool):
        raise SystemExit(f"{tool} is missing: scripts/run-bench.sh installs it")


def jetty_base():
    """A Jetty base with the deployer, the HTTP connector and the pool servlet's web application."""
    base = tempfile.mkdtemp(prefix="jvmprof-jetty-")
    with open(os.path.join(base, "start.ini"), "w") as f:
        f.write("--module=deploy,http\njetty.threadPool.maxThreads=200\n")
    app = os.path.join(base, "webapps", "pool", "WEB-INF")
    os.makedirs(os.path.join(app, "classes"))
    shutil.copy(os.path.join(ROOT, "server", "WEB-INF", "web.xml"), app)
    javac = os.path.join(JDKS[0], "bin", "javac")
    subprocess.run([javac, "--release", "17", "-cp", f"{JETTY}/lib/servlet-api-3.1.jar", "-d", os.path.join(app, "classes"),
                    os.path.join(ROOT, "server", "jvmprof", "bench", "PoolServlet.java")], check=True)
    return base


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(url, seconds=60):
    end = time.time() + seconds
    while time.time() < end:
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                return r.read().decode()
        except OSError:
            time.sleep(0.3)
    raise SystemExit(f"no answer from {url}")


def feature_of(java):
    out = subprocess.run([java, "-version"], capture_output=True, text=True).stderr
    return int(re.search(r'version "(\d+)', out).group(1))


def counts(metrics_url):
    """The waits and the contended enters so far."""
    text = wait_for(metrics_url)
    found = []
    for family in ("jvmprof_monitor_waits_total", "jvmprof_monitor_contended_enters_total", "jvmprof_thread_parks_total"):
        m = re.search(rf"^{family}\S* (\S+)", text, re.M)
        found.append(float(m.group(1)) if m else 0.0)
    return found


def shares(perf_data):
    """Percent of all samples in the agent's library, in libjvm's JVM TI code, and the total samples."""
    out = subprocess.run(["perf", "report", "-i", perf_data, "--stdio", "--no-children", "-n", "--sort", "dso,sym",
                          "--percent-limit", "0"], capture_output=True, text=True).stdout
    agent = jvmti = samples = 0
    for line in out.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(\d+)\s+(\S+)\s+\[.\]\s+(.*)", line)
        if not m:
            continue
        n, dso, sym = int(m.group(2)), m.group(3), m.group(4)
        samples += n
        if dso == "libJvmProfAgent.so":
            agent += n
        elif dso == "libjvm.so" and re.search("jvmti", sym, re.I):
            jvmti += n
        else:
            continue
        print(f"  {n:6d} {dso} {sym}", file=sys.stderr)
    return 100.0 * agent / max(samples, 1), 100.0 * jvmti / max(samples, 1), samples


def run(jdk, agent, stats):
    java = os.path.join(jdk, "bin", "java")
    port, prom = free_port(), free_port()
    cmd = ["taskset", "-c", args.server_cpus, java, "-Xms512m", "-Xmx512m"]
    with_agent = agent is not None
    if with_agent:
        cmd += [f"-agentpath:{agent}", f"-javaagent:{COMPANION}=stats={stats},report=off,prometheus=127.0.0.1:{prom}"]
        if feature_of(java) >= 22:
            cmd += ["--enable-native-access=ALL-UNNAMED"]
    cmd += [f"-Djetty.home={JETTY}", f"-Djetty.base={BASE}", "-jar", f"{JETTY}/start.jar",
            "jetty.http.host=127.0.0.1", f"jetty.http.port={port}"]
    tmp = tempfile.mkdtemp()
    server = subprocess.Popen(cmd, stdout=open(os.path.join(tmp, "server.log"), "w"), stderr=subprocess.STDOUT, cwd=tmp)
    try:
        url = f"http://127.0.0.1:{port}/pool/"
        wait_for(url)
        wrk = ["taskset", "-c", args.load_cpus, "wrk", "-t4", "-c64"]
        subprocess.run(wrk + ["-d10s", url], capture_output=True, check=True)  # warm-up: compiled code
        before = counts(f"http://127.0.0.1:{prom}/metrics") if with_agent else [0.0, 0.0, 0.0]
        load = subprocess.Popen(wrk + [f"-d{args.seconds + 4}s", url], stdout=subprocess.PIPE, text=True)
        time.sleep(2)
        data = os.path.join(tmp, "perf.data")
        subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", str(args.frequency), "-p", str(server.pid), "-o", data, "--",
                        "sleep", str(args.seconds)], capture_output=True, check=True)
        out = load.communicate()[0]
        after = counts(f"http://127.0.0.1:{prom}/metrics") if with_agent else [0.0, 0.0, 0.0]
        rps = re.search(r"Requests/sec:\s+(\S+)", out)
        agent, jvmti, samples = shares(data)
        return {"agent": agent, "jvmti": jvmti, "samples": samples, "rps": float(rps.group(1)) if rps else 0.0,
                "waits": (after[0] - before[0]) / (args.seconds + 4), "enters": (after[1] - before[1]) / (args.seconds + 4),
                "parks": (after[2] - before[2]) / (args.seconds + 4)}
    finally:
        server.terminate()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
        if os.environ.get("JVMPROF_BENCH_KEEP"):
            print(f"  (kept {tmp})", file=sys.stderr)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


BASE = jetty_base()
print(f"## A saturated server (Jetty 9, wrk -t4 -c64 on loopback, load on CPUs {args.load_cpus}, server on CPUs {args.server_cpus}, "
      f"perf record -e cpu-clock -F {args.frequency} for {args.seconds} s, the companion's stats= as given)")
print()
print("| JDK | configuration | requests/s | waits/s | contended enters/s | parks/s | samples | agent's library % | JVM TI delivery % "
      "| agent / delivery | agent's ns per event |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
for jdk in JDKS:
    version = feature_of(os.path.join(jdk, "bin", "java"))
    for _ in range(args.rounds):
        for agent, stats in [(a, st) for a in AGENTS for st in args.stats.split(";")] + ([] if args.no_baseline else [(None, "")]):
            r = run(jdk, agent, stats)
            ratio = f"{r['agent'] / r['jvmti']:.2f}" if agent and r["jvmti"] > 0 else ""
            # Each sample stands for 1/frequency s of one CPU; the events are a pair of callbacks each.
            events = (r["waits"] + r["enters"] + r["parks"]) * args.seconds
            per_event = f"{r['agent'] / 100 * r['samples'] / args.frequency * 1e9 / events:.0f}" if agent and events > 0 else ""
            label = "no agent" if agent is None else f"agent, stats={stats}" if len(AGENTS) == 1 else f"{os.path.dirname(agent)}, stats={stats}"
            print(f"| {version} | {label} | {r['rps']:.0f} | "
                  f"{r['waits']:.0f} | {r['enters']:.0f} | {r['parks']:.0f} | {r['samples']} | {r['agent']:.3f} | {r['jvmti']:.3f} | {ratio} | {per_event} |",
                  flush=True)
print()
print("The delivery is the samples in libjvm.so's symbols named for JVM TI (JvmtiExport::post_*, the event "
      "marks, the environment's functions the callbacks call); the agent's is every sample in its library.")
shutil.rmtree(BASE, ignore_errors=True)
