#!/usr/bin/env python3
"""Runs the benchmark suite and prints the tables (markdown), also to bench/results/latest.md.

Called by scripts/run-bench.sh after the build; see there for the options.
"""
import argparse
import functools
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time

ap = argparse.ArgumentParser()
ap.add_argument("--build", required=True)
ap.add_argument("--quick", action="store_true")
ap.add_argument("--jdks", default="/usr/lib/jvm/java-17-openjdk-amd64,/usr/lib/jvm/temurin-25-jdk-amd64")
ap.add_argument("--cpu", default=None, help="CPU for the in-process JVMs (default: the last one)")
ap.add_argument("--cpus", default=None, help="CPUs for the whole-process runs (default: the last two)")
ap.add_argument("--only", default="native,callgrind,inprocess,parks,process,server")
ap.add_argument("--out", default=None)
args = ap.parse_args()

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
B = os.path.abspath(args.build)
# The benchmarks, and the API they drive the agent through.
JAR = os.path.join(B, "bench", "jvmprof-bench.jar") + ":" + os.path.join(B, "java", "jvmprof.jar")
AGENT = os.path.join(B, "src", "libJvmProfAgent.so")
FLOOR = os.path.join(B, "bench", "libjvmprof_floor.so")
JFC = os.path.join(ROOT, "bench", "jfr")
ncpu = os.cpu_count() or 1
CPU = args.cpu or str(ncpu - 1)
CPUS = args.cpus or (f"{ncpu - 2}-{ncpu - 1}" if ncpu > 1 else "0")
CPUS4 = f"{max(ncpu - 4, 0)}-{ncpu - 1}"
JDKS = [j for j in args.jdks.split(",") if os.path.exists(os.path.join(j, "bin", "java"))]
only = set(args.only.split(","))
out_lines = []


def emit(text=""):
    print(text, flush=True)
    out_lines.append(text)


def table(header, rows):
    emit("| " + " | ".join(header) + " |")
    emit("|" + "|".join("---" for _ in header) + "|")
    for r in rows:
        emit("| " + " | ".join(str(c) for c in r) + " |")
    emit()


def jdk_version(jdk):
    out = subprocess.run([os.path.join(jdk, "bin", "java"), "-version"], capture_output=True, text=True).stderr
    return out.splitlines()[1].strip() if len(out.splitlines()) > 1 else out.strip()


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


emit(f"# Benchmark results ({'quick' if args.quick else 'full'} run, {time.strftime('%Y-%m-%d %H:%M')})")
emit()
emit(f"Machine: {cpu_model()}, {ncpu} CPUs, {platform.system()} {platform.release()}.")
for j in JDKS:
    emit(f"JDK: `{jdk_version(j)}` ({j}).")
emit(f"In-process JVMs pinned to CPU {CPU}; whole-process runs pinned to CPUs {CPUS}.")
emit()

# ---------------------------------------------------------------- the agent's own work
def google_benchmark(exe, extra, pin=()):
    jf = tempfile.NamedTemporaryFile(suffix=".json", delete=False).name
    subprocess.run(list(pin) + [exe, f"--benchmark_out={jf}", "--benchmark_out_format=json"] + extra,
                   capture_output=True, text=True, check=True)
    with open(jf) as f:
        data = json.load(f)
    os.unlink(jf)
    cells = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        m = re.match(r"(BM_\w+)/real_time(?:/threads:(\d+))?", b["name"])
        if m:
            t = int(m.group(2) or 1)
            # With threads, Google Benchmark divides the wall time by the iterations of all
            # threads together; times the threads, it is the time one event takes on one thread.
            cells[(m.group(1), t)] = b["real_time"] * t
    return cells


if "native" in only:
    emit("## The agent's own work on the minimal host (Google Benchmark, wall ns per iteration on each thread, all threads on one statistic)")
    emit()
    exe = os.path.join(B, "bench", "jvmprof_callback_bench")
    cells = google_benchmark(exe, [f"--benchmark_min_time={0.05 if args.quick else 0.3}",
                                   f"--benchmark_repetitions={1 if args.quick else 3}",
                                   "--benchmark_report_aggregates_only=" + ("false" if args.quick else "true")])
    names = list(dict.fromkeys(k[0] for k in cells))
    threads = sorted({k[1] for k in cells})
    rows = []
    for n in names:
        row = [n[3:]] + [f"{cells[(n, t)]:.1f}" if (n, t) in cells else "" for t in threads]
        if (n, 1) in cells and (n, 16) in cells:
            row.append(f"{cells[(n, 16)] / cells[(n, 1)]:.2f}")
        else:
            row.append("")
        rows.append(row)
    table(["path"] + [f"{t} thr" for t in threads] + ["16 thr / 1 thr (target ≤ 4)"], rows)
    emit("One iteration is one event pair for WaitWaited, ThreadStartEnd and GCStartFinish, one event otherwise. "
         f"16 threads on {ncpu} CPUs. GCStartFinish runs on one thread: collections never overlap. "
         "The host's clock moves 250 us at each reading, so that every span takes the distributions' usual path.")
    emit()

    emit(f"### Cold caches (more threads than stripes, each touching memory of its own between events, on CPUs {CPUS4})")
    emit()
    rows = []
    exe = os.path.join(B, "bench", "jvmprof_cold_cache")
    # "yield": each thread gives up its processor between events too, as a server's threads do when
    # they wait for work, and comes back after others ran, often on another processor. "pages": a
    # line in each page of 16 MiB a thread, so that the address translations are gone as well.
    for path in ("wait", "contend"):
        for threads, kib, events, opts in [(4, 0, 200000, ""), (128, 0, 20000, ""), (128, 64, 3000, "yield"),
                                           (128, 256, 2000, "yield"), (128, 1024, 1000, ""), (32, 16384, 300, "pages")]:
            if args.quick:
                events //= 4
            got = []
            for _ in range(1 if args.quick else 5):
                cmd = ["taskset", "-c", CPUS4, exe, path, str(threads), str(kib), str(events)] + opts.split()
                out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
                m = re.search(r"median_ns=([\d.]+) mean_ns=([\d.]+)", out)
                got.append((float(m.group(1)), float(m.group(2))))
            rows.append([path, threads, f"{kib} (a line a page)" if "pages" in opts else kib, "yes" if "yield" in opts else "no",
                         f"{statistics.median(g[0] for g in got):.0f}", f"{statistics.median(g[1] for g in got):.0f}"])
    table(["pair", "threads", "KiB touched between events", "yields between events", "median ns per pair",
           "mean ns (top 1 % left out)"], rows)
    emit("wait: monitor_wait + monitor_waited (19, 20 on); contend: monitor_contended_enter + entered (21 to 23 on, "
         "all threads on one monitor's class).")
    emit("The median of the runs' figures; the timer's own cost, measured the same way, is taken off.")
    emit()

if "callgrind" in only:
    emit("## Instructions per event (valgrind --tool=callgrind, inside the agent's callbacks)")
    emit()
    paths = [("wait", "monitor_wait + monitor_waited (19, 20 on)", ["monitor_wait", "monitor_waited"], 2),
             ("waitcount", "monitor_wait (19 on)", ["monitor_wait"], 1),
             ("contend", "monitor_contended_enter + entered (21 to 23 on)",
              ["monitor_contended_enter", "monitor_contended_entered"], 2),
             ("thread", "thread_start + thread_end", ["thread_start", "thread_end"], 2),
             ("gc", "garbage_collection_start + finish", ["garbage_collection_start", "garbage_collection_finish"], 2),
             ("record", "record update (MonitorWaitTime)", ["MonitorWaitTime"], 1)]
    n = 20000

    def count(exe, key, funcs, extra=()):
        with tempfile.TemporaryDirectory() as tmp:
            f = os.path.join(tmp, key + ".cg")
            cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={f}", "--collect-atstart=no"]
            cmd += [f"--toggle-collect={fn}" for fn in funcs] + [exe, key, str(n)] + list(extra)
            subprocess.run(cmd, capture_output=True, check=True)
            ann = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", f],
                                 capture_output=True, text=True, check=True).stdout
        total = host = 0
        for line in ann.splitlines():
            m = re.match(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(?:\S+:)?(\S+)", line)
            if not m:
                continue
            ir = int(m.group(1).replace(",", ""))
            if "PROGRAM TOTALS" in line:
                total = ir
            elif m.group(2).startswith("host_"):
                host += ir
        return total, host

    rows = []
    for key, label, funcs, events in paths:
        exe = os.path.join(B, "bench", "jvmprof_instructions")
        total, host = count(exe, key, funcs)
        total0, host0 = count(exe, key, funcs, ["fallback"])
        own, own0 = (total - host) / n / events, (total0 - host0) / n / events
        rows.append([label, f"{total / n:.0f}", f"{host / n:.0f}", f"{own:.0f}", f"{own0:.0f}"])
    table(["path", "Ir per iteration", "of which minimal host (JVM TI stubs)", "agent's own Ir per event",
           "the same without rseq (stripe from the frame address)"], rows)
    emit("The host's clock (SteppingClock.cpp) is counted with the agent's work, as libc's gettimeofday was.")
    emit()

# ---------------------------------------------------------------- in-process cost per event
COMBOS = [  # (event, tool, label)
    ("iwait", "agent-time", "agent, 19+20"), ("iwait", "agent-count", "agent, 19 only"),
    ("iwait", "floor-pair", "floor, 2 counting callbacks with the storage calls"),
    ("iwait", "floor-clock", "floor, the same with a clock reading in each"), ("iwait", "floor-wait", "floor, 1 counting callback"),
    ("iwait", "jfr-nostack", "JFR, no stacks"), ("iwait", "jfr-stack", "JFR, stacks"),
    ("contend", "agent-time", "agent, 21+22"), ("contend", "agent-classes", "agent, 21+22+23 (class lookup)"),
    ("contend", "floor-pair", "floor, 2 counting callbacks with the storage calls"), ("contend", "jfr-nostack", "JFR, no stacks"),
    ("thread", "agent-time", "agent, 17+18"), ("thread", "floor-pair", "floor, 2 counting callbacks"),
    ("thread", "jfr-nostack", "JFR, no stacks"), ("thread", "jfr-stack", "JFR, stacks"),
    ("gc", "agent-time", "agent, 11+12+13"), ("gc", "floor-pair", "floor, 2 counting callbacks"),
    ("gc", "jfr-nostack", "JFR"),
]
if not args.quick:
    COMBOS[7:7] = [("wait", t, l) for (e, t, l) in COMBOS[:7]]
EVENT_LABEL = {"iwait": "Object.wait() (interrupted, no blocking)", "wait": "Object.wait() (ping-pong, 1 CPU)",
               "contend": "contended enter (hand-over, 1 CPU)",
               "thread": "thread start+join", "gc": "young collection (Serial, 2 MB young gen)"}


@functools.lru_cache(maxsize=None)
def feature_of(java):
    out = subprocess.run([java, "-version"], capture_output=True, text=True).stderr
    return int(re.search(r'version "(\d+)', out).group(1))


def native_access(java):
    # JDK 22 and later warn about System.load from the class path unless told.
    return ["--enable-native-access=ALL-UNNAMED"] if feature_of(java) >= 22 else []


def run_event_cost(jdk, event, tool):
    java = os.path.join(jdk, "bin", "java")
    opts = ["-Xms64m", "-Xmx64m", "-XX:+UseSerialGC"] + native_access(java)
    # A small young generation for collections to measure; otherwise a large one, so that
    # few collections land in the phases of the other events.
    opts += ["-Xmn2m"] if event == "gc" else ["-Xmn48m"]
    if event == "iwait":
        opts += ["-XX:-StackTraceInThrowable"]  # the exception is not what is measured
    if tool.startswith("agent"):
        opts += [f"-agentpath:{AGENT}", f"-Djvmprof.agent={AGENT}"]
    elif tool.startswith("floor"):
        opts += [f"-agentpath:{FLOOR}", f"-Djvmprof.agent={FLOOR}"]
    rounds = {"gc": 30, "thread": 30}.get(event, 40) if args.quick else {"gc": 80, "thread": 80}.get(event, 120)
    phase = 20
    cmd = ["taskset", "-c", CPU, java] + opts + [f"-Djvmprof.jfc={JFC}", "-cp", JAR, "jvmprof.bench.EventCost",
                                                tool, event, str(rounds), str(phase)]
    r = subprocess.run(cmd, capture_output=True, text=True)
    for line in r.stdout.splitlines():
        if line.startswith("RESULT "):
            return dict(kv.split("=", 1) for kv in line.split()[1:])
    sys.stderr.write(f"failed: {' '.join(cmd)}\n{r.stdout}\n{r.stderr}\n")
    return None


inproc = {}
if "inprocess" in only:
    emit("## In-process cost per event (added ns per operation, events on minus off, median of paired phases)")
    emit()
    for jdk in JDKS:
        v = jdk_version(jdk)
        feature = re.search(r'version "(\d+)', subprocess.run([os.path.join(jdk, "bin", "java"), "-version"],
                                                                capture_output=True, text=True).stderr).group(1)
        rows = []
        for event, tool, label in COMBOS:
            res = run_event_cost(jdk, event, tool)
            inproc[(feature, event, tool)] = res
            if res is None:
                rows.append([EVENT_LABEL[event], label, "failed", "", "", "", ""])
                continue
            rows.append([EVENT_LABEL[event], label, res["base"], f"**{res['added']}**", f"{res['q1']} – {res['q3']}",
                         res["minadded"], res["eventsPerOp"]])
        emit(f"### JDK {feature}")
        emit()
        table(["operation", "configuration", "ns/op, events off", "added ns/op", "interquartile of added",
               "min on − min off", "events seen per op"], rows)

        def added(event, tool):
            r = inproc.get((feature, event, tool))
            return float(r["added"]) if r else float("nan")

        def noisy(event, tool):
            r = inproc.get((feature, event, tool))
            return r is None or float(r["q1"]) <= 0 <= float(r["q3"])

        def ratio(a, b, target=None, events=()):
            x = a / b if b and b == b and b > 0 else float("nan")
            # An interquartile range that spans 0 means the phases could not tell on from off.
            if any(noisy(e, t) for e, t in events):
                return f"{x:.2f} (within noise: not resolved)"
            ok = "" if target is None else (" met" if x <= target else " **missed**")
            return f"{x:.2f}{ok}"

        trows = []
        for ev in (["iwait"] + ([] if args.quick else ["wait"])):
            trows.append([f"{EVENT_LABEL[ev]}: agent 19+20 / floor pair with the storage calls", "≤ 1.2",
                          ratio(added(ev, "agent-time"), added(ev, "floor-pair"), 1.2, [(ev, "agent-time"), (ev, "floor-pair")])])
            trows.append([f"{EVENT_LABEL[ev]}: agent 19+20 / floor pair with the storage calls and clock readings", "report",
                          ratio(added(ev, "agent-time"), added(ev, "floor-clock"), None, [(ev, "agent-time"), (ev, "floor-clock")])])
            trows.append([f"{EVENT_LABEL[ev]}: agent 19+20 / JFR no stacks", "report (1.0–1.4 expected)",
                          ratio(added(ev, "agent-time"), added(ev, "jfr-nostack"), None, [(ev, "agent-time"), (ev, "jfr-nostack")])])
            trows.append([f"{EVENT_LABEL[ev]}: agent 19 only / JFR no stacks", "≤ 1",
                          ratio(added(ev, "agent-count"), added(ev, "jfr-nostack"), 1.0, [(ev, "agent-count"), (ev, "jfr-nostack")])])
        trows.append(["contended enter: agent 21+22 / floor pair with storage calls", "≤ 1.2",
                      ratio(added("contend", "agent-time"), added("contend", "floor-pair"), 1.2,
                            [("contend", "agent-time"), ("contend", "floor-pair")])])
        trows.append(["contended enter: agent 21+22 / JFR no stacks", "report",
                      ratio(added("contend", "agent-time"), added("contend", "jfr-nostack"), None,
                            [("contend", "agent-time"), ("contend", "jfr-nostack")])])
        lookup = added("contend", "agent-classes") - added("contend", "agent-time")
        trows.append(["contended enter: the class lookup alone (23 on minus off), ns", "report", f"{lookup:.1f}"])
        trows.append(["thread start+end: agent / JFR no stacks", "≤ 1",
                      ratio(added("thread", "agent-time"), added("thread", "jfr-nostack"), 1.0, [("thread", "agent-time"), ("thread", "jfr-nostack")])])
        trows.append(["collection: agent / JFR", "≤ 1", ratio(added("gc", "agent-time"), added("gc", "jfr-nostack"), 1.0, [("gc", "agent-time"), ("gc", "jfr-nostack")])])
        emit(f"Ratios on JDK {feature}:")
        emit()
        table(["ratio", "target", "measured"], trows)

# ---------------------------------------------------------------- whole-process overhead
if "parks" in only:
    # ParkCost: one JVM per tool, pinned; the agent's levels rotated inside its JVM.
    emit("## Cost per park (ns per park that returns at once, median phase)")
    emit()
    rows = []
    for jdk in JDKS:
        java = os.path.join(jdk, "bin", "java")
        got = {}
        for tool in ("none", "agent", "jfr"):
            opts = ["-Xmx256m"] + native_access(java) + ([f"-agentpath:{AGENT}"] if tool == "agent" else [])
            r = subprocess.run(["taskset", "-c", CPU, java] + opts + ["-cp", JAR, "jvmprof.bench.ParkCost", tool,
                                                                    "10" if args.quick else "25"],
                               capture_output=True, text=True)
            for line in r.stdout.splitlines():
                if line.startswith("RESULT "):
                    got.update(kv.split("=", 1) for kv in line.split()[2:])
            if not any(line.startswith("RESULT ") for line in r.stdout.splitlines()):
                sys.stderr.write(f"ParkCost {tool} failed on {jdk}:\n{r.stdout}\n{r.stderr}\n")
        rows.append([jdk_version(jdk)] + [got.get(k, "?") for k in ("none", "off", "count", "time", "class", "jfr")])
    table(["JDK", "no agent", "agent off", "24", "24+25", "24+25+26", "JFR jdk.ThreadPark, threshold 0"], rows)

if "process" in only:
    scale = 0.3 if args.quick else 1.0
    rounds = 3 if args.quick else 11
    workloads = ["pingpong", "timedwait", "threads", "alloc", "mixed"]
    tmpdir = tempfile.mkdtemp(prefix="jvmprof-bench-")
    configs = [
        ("no agent", []),
        ("agent, all off", [f"-agentpath:{AGENT}", f"-Djvmprof.agent={AGENT}"]),
        ("agent, all on", [f"-agentpath:{AGENT}", f"-Djvmprof.agent={AGENT}", "-Djvmprof.level=all"]),
        ("JFR, equivalent events", [f"-XX:StartFlightRecording=settings={JFC}/equivalent.jfc,filename={tmpdir}/eq.jfr"]),
        ("JFR, default profile", [f"-XX:StartFlightRecording=settings=default,filename={tmpdir}/def.jfr"]),
    ]

    def run_once(java, opts, workload):
        cmd = ["taskset", "-c", CPUS, java, "-Xms256m", "-Xmx256m"] + native_access(java) + opts + ["-cp", JAR, "jvmprof.bench.Workload",
                                                                            workload, str(scale)]
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        if status != 0:
            raise RuntimeError("failed: " + " ".join(cmd))
        return wall, ru.ru_utime + ru.ru_stime

    emit(f"## Whole-process overhead ({rounds} interleaved rounds, scale {scale}; median [min–max], ratio to no agent)")
    emit()
    for jdk in JDKS:
        java = os.path.join(jdk, "bin", "java")
        feature = re.search(r'version "(\d+)', subprocess.run([java, "-version"], capture_output=True, text=True).stderr).group(1)
        res = {}
        for r in range(rounds):
            for w in workloads:
                for name, opts in configs:  # A B C D E A B C D E ...
                    res.setdefault((w, name), []).append(run_once(java, opts, w))
        rows = []
        offmiss = []
        for w in workloads:
            base = res[(w, "no agent")]
            for name, _ in configs:
                xs = res[(w, name)]
                walls = [x[0] for x in xs]
                cpus = [x[1] for x in xs]
                # paired ratios: each round against the no-agent run of the same round
                cpu_ratio = statistics.median(c / b[1] for c, b in zip(cpus, base))
                wall_ratio = statistics.median(c / b[0] for c, b in zip(walls, base))
                if name == "agent, all off" and cpu_ratio > 1.01:
                    offmiss.append(w)
                rows.append([w, name, f"{statistics.median(walls):.3f} [{min(walls):.3f}–{max(walls):.3f}]",
                             f"{wall_ratio:.3f}", f"{statistics.median(cpus):.3f} [{min(cpus):.3f}–{max(cpus):.3f}]",
                             f"{cpu_ratio:.3f}"])
        emit(f"### JDK {feature}")
        emit()
        table(["workload", "configuration", "wall s", "wall / no agent", "CPU s (user+sys)", "CPU / no agent"], rows)
        emit("Target, every statistic off: CPU ≤ 1.01 × no agent on every workload (median of paired runs): " +
             ("met." if not offmiss else "**missed** on " + ", ".join(offmiss) + "."))
        emit()

if "server" in only:
    # bench/server.py: Jetty under wrk, sampled by perf; its own CPUs, apart from the pinned ones above.
    text = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "server.py"), "--build", B, "--jdks", ",".join(JDKS),
                           "--rounds", "1" if args.quick else "2"], capture_output=True, text=True, check=True).stdout
    for line in text.rstrip("\n").splitlines():
        emit(line)
    emit()

out = args.out or os.path.join(ROOT, "bench", "results", "latest.md")
os.makedirs(os.path.dirname(out), exist_ok=True)
with open(out, "w") as f:
    f.write("\n".join(out_lines) + "\n")
print(f"(written to {out})")
