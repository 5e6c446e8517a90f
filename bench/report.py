#!/usr/bin/env python3
"""Prints the benchmark figures as ratios of contenders from the same run, with the targets.

Reads the JSON files the benchmark programs wrote (medians of their repetitions) and the
callgrind summary, from the directory given as the only argument.
"""
import json
import os
import sys

results = sys.argv[1]


def medians(program):
    with open(os.path.join(results, program + ".json")) as f:
        data = json.load(f)
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    out = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            out[b["run_name"]] = b["real_time"] * scale[b.get("time_unit", "ns")]
            data.setdefault("context", {})["repetitions"] = b.get("repetitions", "?")
    return data.get("context", {}), out


def size_name(n):
    n = int(n)
    if n >= 1 << 20:
        return f"{n >> 20} MiB"
    if n >= 1 << 10:
        return f"{n >> 10} KiB"
    return f"{n} B"


misses = []


def verdict(ok, what):
    if ok is None:
        return ""
    if not ok:
        misses.append(what)
    return "ok" if ok else "MISSED"


context, convert = medians("convert_bench")
print(f"Machine: {context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz; "
      f"medians of {context.get('repetitions', '?')} repetitions (report_aggregates_only), "
      f"one processor ({context.get('host_name', '')})")
print()
print("1. ConvertUTF32ToUTF16: input GB/s, speed relative to each contender (x = its time / ours),")
print("   and the GB/s of the SSE2-only loop that processors without SSE4.1 run")
print(f"   {'input':14s} {'size':>7s} {'GB/s':>6s} {'vs memcpy':>10s} {'vs ICU':>7s} {'vs scalar':>10s} "
      f"{'SSE2 only':>10s}  targets")
for size in ("4096", "65536", "1048576"):
    for kind in ("ascii", "bmp", "half_astral", "bmp_1pct_bad"):
        ours = convert[f"convert/{kind}/{size}"]
        vs = {c: convert[f"{c}/{kind}/{size}"] / ours for c in ("memcpy", "icu", "scalar")}
        gbps = int(size) / ours
        checks = []
        if kind != "half_astral" and size != "1048576":
            checks.append(verdict(vs["icu"] >= 10 and vs["memcpy"] >= 0.5,
                                  f"conversion {kind} {size_name(size)}: {vs['icu']:.1f}x ICU, {vs['memcpy']:.2f}x memcpy"))
            checks[-1] = f">=10x ICU, >=0.5x memcpy: {checks[-1]}"
        if kind == "half_astral":
            checks.append(">=1x scalar: " + verdict(vs["scalar"] >= 1.0,
                                                    f"conversion astral {size_name(size)}: {vs['scalar']:.2f}x scalar"))
        sse2 = int(size) / convert[f"sse2/{kind}/{size}"]
        print(f"   {kind:14s} {size_name(size):>7s} {gbps:6.2f} {vs['memcpy']:9.2f}x {vs['icu']:6.1f}x {vs['scalar']:9.2f}x "
              f"{sse2:5.2f} GB/s  " + "; ".join(checks))
print()

_, scan = medians("ascii_scan_bench")
print("2. ASCII scan and CString2RB's length measurement, relative to strlen on the same text")
print(f"   {'size':>7s} {'scan GB/s':>10s} {'scan vs strlen':>15s} {'length+scan vs strlen':>22s}  target")
for size in ("16", "4096", "1048576"):
    s = scan[f"scan/{size}"]
    ratio = scan[f"strlen/{size}"] / s
    both = scan[f"strlen/{size}"] / scan[f"length_and_scan/{size}"]
    check = "" if size == "16" else ">=0.5x strlen: " + verdict(ratio >= 0.5, f"scan {size_name(size)}: {ratio:.2f}x strlen")
    print(f"   {size_name(size):>7s} {int(size) / s:10.2f} {ratio:14.2f}x {both:21.2f}x  {check}")
print()

_, cstr = medians("cstring_bench")
print("3. CString2RB end to end, relative to the host's build call alone (time ratio, lower is better)")
print(f"   {'size':>7s} {'host build':>11s} {'Latin 1 (scan)':>15s} {'UTF-8':>7s}  target")
for size in ("16", "1024", "1048576"):
    build = cstr[f"host_build/{size}"]
    latin = cstr[f"cstring2rb_latin1/{size}"] / build
    utf8 = cstr[f"cstring2rb_utf8/{size}"] / build
    check = ""
    if size == "1048576":
        check = "<=1.15x: " + verdict(max(latin, utf8) <= 1.15, f"CString2RB 1 MiB: {latin:.3f}x / {utf8:.3f}x the host build")
    shown = f"{build / 1000:.2f} us" if build >= 1000 else f"{build:.0f} ns"
    print(f"   {size_name(size):>7s} {shown:>11s} {latin:14.3f}x {utf8:6.3f}x  {check}")
print()

_, load = medians("plugin_main_bench")
print("4. REALPluginMain with the five classes on the reference host, a true first load each time")
print(f"   called directly: {load['plugin_main/direct'] / 1000:.1f} us per load; "
      f"through the host's runMain: {load['plugin_main/run_main'] / 1000:.1f} us per load")
callgrind = os.path.join(results, "callgrind.txt")
if os.path.exists(callgrind):
    for line in open(callgrind):
        print("   " + line.rstrip().replace("callgrind: ", "callgrind: ", 1))
print()

_, entry = medians("entry_point_bench")
print("5. Entry-point wrapper call (slot resolved) against a direct call of the same host function")
for host in ("refhost", "minimal"):
    wrapper = entry[f"wrapper/{host}"]
    direct = entry[f"direct/{host}"]
    inline = entry[f"inline_slot/{host}"]
    what = "reference host's REALinRuntime" if host == "refhost" else "a host function that does nothing"
    print(f"   {what}: direct {direct:.2f} ns; wrapper {wrapper:.2f} ns ({wrapper - direct:+.2f} ns, within 1 ns: "
          + verdict(wrapper - direct <= 1.0, f"wrapper {host}: {wrapper - direct:+.2f} ns")
          + f"); the wrapper's work inline at the call site {inline:.2f} ns ({inline - direct:+.2f} ns)")
print()
if misses:
    print("Targets missed:")
    for m in misses:
        print("   " + m)
else:
    print("Every target met.")
