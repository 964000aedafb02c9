#!/usr/bin/env python3
"""The real launcher's planet-content download against curl, on the stand-in servers.

Run by bench/launcher-download-bench.sh inside a network namespace of its own (the router's
fixed 127.0.0.1:30584 is then this run's alone). For every set it makes a planet site with
make-site (one planet, "required", so the launcher fetches it right after start-up), one
installation whose client is already current (no client update runs), and serves both with
the stand-in server and router. Each run:

  ours  the release launcher, offscreen, with private settings (language chosen and the
        download thread count set in the user hive; the terms dialog is skipped with --quiet),
        from its start until every planet file is in its archives on disk: the end records of
        the ".pak" archives count every entry and no archive has an unflushed marker, then a
        syncfs of the output volume. Afterwards its archives are read again and every entry
        is checked against the site (present, stored size, CRC-32 of the stored bytes).
  curl  curl --parallel --parallel-max 12 on the same files into plain files, ending with a
        syncfs of the output volume; every file's size and CRC-32 are checked afterwards.
A fault in either check fails the run; each side's line says "checked: 0 faults".

Two times per side: end to end (from the start of the process to the end of the syncfs), and from
the first planet request (from the moment the stand-in server's request log showed the side's
first planet-file request to the same end). The request log is followed by a thread of the
driver that reads it every 2 ms, so a request is seen within a few milliseconds of its arrival
(the server writes the line as the request comes in, before it answers). For curl the time
before the first planet request is the start of the process.

For ours it is the launcher's start-up, printed in three parts from the request log: to the
update run's file list ("/client_files.xml": Qt, the settings, the router's version reply; the
program's own start-up), from there to the content road's first request
("/download_servers.xml": the update run's check of the installation and its finish pause, the
"Done" text it shows for kFinishPause even when nothing changed, then the worker change), and
from there to the first planet request. The fixed pauses on that way (PAUSES: only the finish
pause) are read from the launcher's sources, not measured: the launcher writes no log to time
them by; the middle part, which holds them, shows that they were taken. Each run prints them,
the start-up less them, and the wall time less them; the ratio "pauses taken out" is curl's wall
time over ours less the pauses.

CPU is user + system time of the side's whole process tree. Ours: the sum over the launcher and
every process below it of utime + stime + cutime + cstime from /proc/PID/stat (a browser
engine process counts too), taken at completion (cpu) and 5 s later (cpu_end, with the
launcher's tidy-up after the download); cpu_from_first is cpu less the same sum read by the
log's follower the moment it sees the first planet request (the start-up's CPU, Qt's and the
browser engine's included, taken out). curl: the resource usage wait4 returns, whole (its
start-up is reading its list of URLs); the CPU ratio from the first request sets ours from
the first request against curl's whole.

Context switches per planet file, voluntary + involuntary. Ours: every thread of the launcher's
process tree (/proc/PID/task/TID/status; /proc/PID/status counts the main thread alone), read
by the log's follower the moment it sees the first planet request and again at completion, and
every 20 ms between, so that a thread that ends meanwhile still counts up to its last reading.
curl: its whole process, ru_nvcsw + ru_nivcsw of the usage wait4 returns (the threads of the
process included; its start before the first request is a few milliseconds).

Memory of ours, from /proc/PID/status of the launcher process (the browser engine's own
processes are not counted): idle_rss is VmRSS at the last sample (every 20 ms) before its first
planet request was seen, so after the start-up and the client check; peak_rss is VmHWM and
rss_after VmRSS, both 5 s after the download was complete; both are printed also as "idle + X
MB". curl's peak_rss is its VmHWM at the last sample (every 20 ms) before it ended (wait4's
ru_maxrss would report the forked driver's).

Load: the 1-minute load average (/proc/loadavg) before and after each side.

A starved curl: curl --parallel runs all its transfers on one thread, so its time is as good as
the CPU that thread gets. A curl run counts as starved when the machine took that CPU from it in
either of two ways: it waited, runnable, for a CPU for 0.1 of its wall time or more (the run-queue
wait of /proc/PID/schedstat, read after it ended and before it is reaped), or it used 1.5 times
the CPU time of the set's leanest curl run or more for the same files (time a virtual machine's
host takes away, or contention for caches and memory, is charged to the process as CPU; the
development machine reports no steal time). That a curl uses nearly as much CPU as wall time is
no sign: on loopback an unhindered curl is bound by its one thread (0.83 to 0.92 of its wall
time for the small files there), and a curl that waits for a CPU uses less. After the runs, a
run whose curl was starved is run again (both sides, up to MAX_RERUNS times, every attempt
printed, judged against the leanest curl of all attempts so far); only when every attempt was
starved is the last one quoted, flagged. Ours is not judged: its threads together may use more
CPU than wall time.

The order of the two is rotated from run to run. After each run, its ratios with both sides'
times beside them. Last, per set, the ratios of the quoted runs (min, median, max): throughput
ours/curl end to end, end to end with the pauses taken out, and from the first planet request
(curl's time over ours; higher is faster for us), CPU, context switches per file and peak
resident memory ours/curl (lower is leaner for us); then both sides' ranges of wall time,
start-up (ours in its three parts and less the pauses), time from the first request, CPU and
switches per file; our memory idle, at its peak and 5 s after (min, median, max, the last two
also as idle + X MB); the range of the load averages seen and the faults of the checks.
"""

import argparse
import ctypes
import os
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
import zlib

SETS = {
    # name: (file count, file size)
    "1kib": (60000, 1 << 10),
    "8kib": (10000, 8 << 10),
    "1mib": (2000, 1 << 20),
}
FILES_PER_FOLDER = 1000
SITE_VERSION = "1.0.0.1"
TERRITORY = "bench"
POLL_S = 0.02           # memory samples and the completion check
SETTLE_S = 5.0          # after the download, before the resident memory is sampled again
RUN_LIMIT_S = 240.0     # a run that takes longer fails
LOG_POLL_S = 0.002      # the request log's follower
STARVED_WAIT_SHARE = 0.1  # curl starved: it waited for a CPU for this share of its wall time or more,
STARVED_CPU_FACTOR = 1.5  # or it used this many times the least CPU of the set's curl runs or more
MAX_RERUNS = 3          # attempts of a run beyond the first while its curl is starved
MB = 1e6
UPDATE_LIST = b"/client_files.xml"          # the update run's file list, its last request
CONTENT_START = b"/download_servers.xml"    # the content road's first request
# The fixed pauses on the launcher's way to its first planet request: (name, source file, constant).
# Only the update run's finish pause lies there: the result text ("Done") stays for it even when
# nothing changed, before the planet download may start.
PAUSES = (("finish pause", "delivery/update/UpdateRun.h", "kFinishPause"),)

_libc = ctypes.CDLL(None, use_errno=True)


def syncfs(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if _libc.syncfs(fd) != 0:
            raise OSError(ctypes.get_errno(), "syncfs " + folder)
    finally:
        os.close(fd)


class Failed(Exception):
    """A run that did not end with every file in place; its logs are kept."""


def fail(text):
    print("launcher-download-bench: " + text, file=sys.stderr, flush=True)
    sys.exit(1)


# ---- /proc --------------------------------------------------------------------------------

def proc_status_kb(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def proc_stat_fields(pid):
    """The fields of /proc/PID/stat after the command (fields[0] is the state, field 3), or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    return text[text.rfind(")") + 2:].split()


def tree_processes(root):
    """{pid: stat fields} of root and every process below it."""
    stats = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            fields = proc_stat_fields(int(name))
            if fields is not None:
                stats[int(name)] = fields
    tree = {}
    for pid, fields in stats.items():
        at = pid
        while at > 1 and at != root:
            at = int(stats[at][1]) if at in stats else 0
        if at == root:
            tree[pid] = fields
    return tree


def tree_cpu_seconds(root):
    """User + system time of root and every process below it, with the children they have
    waited for (utime + stime + cutime + cstime, fields 14 to 17)."""
    ticks = sum(sum(int(v) for v in fields[11:15]) for fields in tree_processes(root).values())
    return ticks / os.sysconf("SC_CLK_TCK")


def thread_switches(pids):
    """{(pid, tid): (voluntary, involuntary)} context switches of every live thread of pids
    (/proc/PID/task/TID/status: /proc/PID/status counts the main thread alone)."""
    counts = {}
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            voluntary = involuntary = None
            try:
                with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            voluntary = int(line.split()[1])
                        elif line.startswith("nonvoluntary_ctxt_switches:"):
                            involuntary = int(line.split()[1])
            except OSError:
                continue
            if voluntary is not None and involuntary is not None:
                counts[(pid, tid)] = (voluntary, involuntary)
    return counts


class SwitchCounter:
    """The context switches of a process tree's threads from a start reading on: every thread
    is read at each sample, so one that ends in between loses at most its switches since the
    last sample (the kernel keeps an ended thread's count only for its process' getrusage)."""

    def __init__(self, root):
        self.pids = list(tree_processes(root))
        self.start = thread_switches(self.pids)
        self.last = dict(self.start)

    def sample(self, root=None):
        """Reads every thread; with root, looks for processes started since the start reading too."""
        if root is not None:
            self.pids = list(set(self.pids) | set(tree_processes(root)))
        self.last.update(thread_switches(self.pids))

    def since_start(self):
        """(voluntary, involuntary) since the start reading, over every thread seen."""
        voluntary = involuntary = 0
        for key, (v, i) in self.last.items():
            v0, i0 = self.start.get(key, (0, 0))
            voluntary += v - v0
            involuntary += i - i0
        return voluntary, involuntary


def run_queue_wait_seconds(pid):
    """Time the process spent runnable but waiting for a CPU (/proc/PID/schedstat), or None."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[1]) / 1e9
    except (OSError, IndexError, ValueError):
        return None


def pause_constants():
    """[(name, seconds)] of PAUSES, read from the launcher's sources beside this script."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    pauses = []
    for name, source, constant in PAUSES:
        with open(os.path.join(root, source)) as f:
            text = f.read()
        m = re.search(r"\b%s\s*=\s*std::chrono::(milliseconds|seconds)\((\d+)\)" % constant, text)
        if not m:
            fail("%s (%s) not found in %s" % (constant, name, source))
        pauses.append((name, int(m.group(2)) / (1000.0 if m.group(1) == "milliseconds" else 1.0)))
    return pauses


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


# ---- The site and the installation ----------------------------------------------------------

def content_name(set_name, k):
    return "%s/%s/d%02d/f%05d.dat" % (TERRITORY, set_name, k // FILES_PER_FOLDER, k)


def make_set(tools, work, set_name):
    """Writes the planet files, the site and the client folder; returns the expected entries
    {content name: (stored size, stored CRC-32, served path)}."""
    count, size = SETS[set_name]
    planets = os.path.join(work, "planets")
    for k in range(count):
        path = os.path.join(planets, content_name(set_name, k))
        if k % FILES_PER_FOLDER == 0:
            os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(os.urandom(size))

    client = os.path.join(work, "site-client")
    for bits in ("bin64", "bin32"):
        os.makedirs(os.path.join(client, bits), exist_ok=True)
        shutil.copy2(os.path.join(tools, "solvenda-client", "Solvenda"), os.path.join(client, bits, "Solvenda"))
    shutil.copy2(os.path.join(tools, "updater", "SolvendaUpdater"), os.path.join(client, "bin32", "SolvendaUpdater"))
    with open(os.path.join(client, "version.txt"), "w") as f:
        f.write(SITE_VERSION + "\n")
    site = os.path.join(work, "site")
    subprocess.run([os.path.join(tools, "make-site", "make-site"), "--client", client, "--out", site,
                    "--version", SITE_VERSION, "--planets", planets, "--required", TERRITORY + "/" + set_name],
                   check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(planets)

    expected = {}
    served_root = os.path.join(site, "dynamic_content")
    for folder, _, files in os.walk(served_root):
        for file in files:
            path = os.path.join(folder, file)
            rel = os.path.relpath(path, served_root).replace("\\", "/")
            name, _, crc = rel.rpartition("_")
            expected[name.lower()] = (os.path.getsize(path), int(crc), "dynamic_content/" + rel)
    if len(expected) != count:
        fail("the site holds %d planet files, not %d" % (len(expected), count))
    return client, site, expected


def write_hives(config, threads, content_parent):
    os.makedirs(config, exist_ok=True)
    for name in ("user-hive.txt", "machine-hive.txt", "user-hive.txt.lock", "machine-hive.txt.lock"):
        try:
            os.remove(os.path.join(config, name))
        except FileNotFoundError:
            pass
    base = "SOFTWARE\\Corvane\\localhost"  # the installation's site name is "localhost"
    user = os.path.join(config, "user-hive.txt")
    with open(user, "w") as f:
        f.write("[%s\\Language]\n\"Language\"=dword:00000001\n\n" % base)
        f.write("[%s\\Connection]\n\"DownloadThreadCount\"=dword:%08x\n" % (base, threads))
    os.chmod(user, 0o600)
    with open(os.path.join(config, "machine-hive.txt"), "w") as f:
        if content_parent:
            f.write("[%s]\n\"PublicUsersDataParentFolder\"=\"%s\"\n" % (base, content_parent))


# ---- Stand-in servers ---------------------------------------------------------------------

def start_standin(argv, log_path):
    log = open(log_path, "wb")
    process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    log.close()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(log_path, "rb") as f:
            for line in f:
                if line.startswith(b"listening on "):
                    return process, line[len(b"listening on "):].decode().strip()
        if process.poll() is not None:
            fail("%s did not start (see %s)" % (argv[0], log_path))
        time.sleep(0.05)
    fail("%s did not come up within 10 s" % argv[0])


def stop(process, limit=10.0):
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        process.wait(limit)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


# ---- Archives -----------------------------------------------------------------------------

def end_record_entries(path):
    """The entry count of a flushed archive's end record, or None while none is whole."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            tail_start = max(0, size - 256)
            f.seek(tail_start)
            tail = f.read()
    except OSError:
        return None
    at = tail.rfind(b"PK\x05\x06")
    if at < 0 or len(tail) - at < 22:
        return None
    _, _, _, entries, dir_size, dir_offset, comment = struct.unpack("<HHHHIIH", tail[at + 4:at + 22])
    if tail_start + at + 22 + comment != size or dir_offset + dir_size != tail_start + at:
        return None
    return entries


def content_complete(folder, count):
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return False
    if any(n.endswith(".unflushed") for n in names):
        return False
    total = 0
    for n in names:
        if n.endswith(".pak"):
            entries = end_record_entries(os.path.join(folder, n))
            if entries is None:
                return False
            total += entries
    return total == count


def check_archives(folder, expected):
    """Every expected entry once in the archives, with its stored size and the CRC-32 of its
    stored bytes; returns a list of faults (empty when all is well)."""
    faults = []
    seen = set()
    for n in sorted(os.listdir(folder)):
        if not n.endswith(".pak"):
            continue
        path = os.path.join(folder, n)
        with zipfile.ZipFile(path) as archive, open(path, "rb") as raw:
            for info in archive.infolist():
                name = info.filename.replace("\\", "/").lower()
                want = expected.get(name)
                if want is None:
                    faults.append("%s: unexpected entry %s" % (n, info.filename))
                    continue
                if name in seen:
                    faults.append("%s: %s twice" % (n, name))
                seen.add(name)
                raw.seek(info.header_offset)
                header = raw.read(30)
                if header[:4] != b"PK\x03\x04":
                    faults.append("%s: no local header for %s" % (n, name))
                    continue
                name_len, extra_len = struct.unpack("<HH", header[26:30])
                raw.seek(info.header_offset + 30 + name_len + extra_len)
                data = raw.read(info.compress_size)
                if len(data) != want[0] or info.compress_size != want[0]:
                    faults.append("%s: %s has %d bytes, not %d" % (n, name, len(data), want[0]))
                elif zlib.crc32(data) != want[1]:
                    faults.append("%s: %s has the wrong CRC-32" % (n, name))
    missing = len(expected) - len(seen)
    if missing:
        faults.append("%d entries missing" % missing)
    return faults


def check_plain_files(folder, expected):
    faults = 0
    for name, (size, crc, _) in expected.items():
        try:
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
        except OSError:
            faults += 1
            continue
        if len(data) != size or zlib.crc32(data) != crc:
            faults += 1
    return faults


# ---- Runs ---------------------------------------------------------------------------------

class ServerLog:
    """Follows the stand-in server's request log in a thread of its own, reading it every 2 ms:
    when a run's first planet-file request was seen (time.monotonic), when the last update file
    list and content-server list requests before it were, and how many update packages the run
    requested (none while the client is current)."""

    def __init__(self, path):
        self.file = open(path, "rb")
        self.file.seek(0, os.SEEK_END)
        self.pending = b""
        self.lock = threading.Lock()
        self.first = None
        self.update_list = None
        self.content_start = None
        self.on_first = None
        self.packages = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _read(self):
        # With the lock held.
        chunk = self.file.read()
        if not chunk:
            return
        seen = time.monotonic()
        lines = (self.pending + chunk).split(b"\n")
        self.pending = lines.pop()
        targets = [line.split(b" agent=")[0] for line in lines]
        self.packages += sum(1 for t in targets if b"/client_files/" in t)
        for t in targets:
            if self.first is not None:
                break
            if b"/dynamic_content/" in t:
                if self.on_first is not None:
                    self.on_first()
                self.first = seen
            elif t.endswith(b" " + UPDATE_LIST):
                self.update_list = seen
            elif t.endswith(b" " + CONTENT_START):
                self.content_start = seen

    def _follow(self):
        while not self.stopping.wait(LOG_POLL_S):
            with self.lock:
                self._read()

    def begin(self, on_first=None):
        """Starts a run: what the log holds so far belongs to earlier runs. on_first is called
        on the follower's thread as soon as the first planet request is seen."""
        with self.lock:
            self._read()
            self.on_first = on_first
            self.first = None
            self.update_list = None
            self.content_start = None
            self.packages = 0

    def first_request(self):
        with self.lock:
            return self.first

    def road_requests(self):
        """When the last update file list and content-server list requests before the first
        planet request were seen (None when not)."""
        with self.lock:
            return self.update_list, self.content_start

    def finish(self):
        """The run's update packages, with every line written so far."""
        with self.lock:
            self._read()
            return self.packages

    def close(self):
        self.stopping.set()
        self.thread.join()
        self.file.close()


def run_ours(env, ctx, set_name):
    count, _ = SETS[set_name]
    install, content, out_root = ctx["install"], ctx["content"], ctx["out_root"]
    shutil.rmtree(os.path.join(ctx["content_parent"], "public_users_data"), ignore_errors=True)
    shutil.rmtree(ctx["home"], ignore_errors=True)
    os.makedirs(ctx["home"])
    write_hives(ctx["config"], ctx["threads"], ctx["content_parent_setting"])
    os.sync()

    server_log = ctx["server_log"]
    log = open(os.path.join(ctx["work"], "launcher-%s.log" % set_name), "ab")
    args = ["./Trailstarter", "--quiet"] + ctx["parameters"]
    load_before = load_average()
    switches = []
    cpu_first = []

    def at_first_request():
        switches.append(SwitchCounter(launcher.pid))
        cpu_first.append(tree_cpu_seconds(launcher.pid))

    server_log.begin(at_first_request)
    start = time.monotonic()
    launcher = subprocess.Popen(args, cwd=install, env=env, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
    log.close()
    pid = launcher.pid
    idle_rss = 0
    first = None
    done = None
    cpu_done = 0.0
    try:
        while True:
            now = time.monotonic()
            if now - start > RUN_LIMIT_S:
                return {"ok": False, "why": "not complete within %d s" % RUN_LIMIT_S}
            if launcher.poll() is not None:
                return {"ok": False, "why": "the launcher ended with %s" % launcher.returncode}
            rss = proc_status_kb(pid, "VmRSS")
            if first is None:
                first = server_log.first_request()
                if first is None:
                    idle_rss = rss
            elif content_complete(content, count):
                cpu_done = tree_cpu_seconds(pid)
                switches[0].sample(pid)
                syncfs(out_root)
                done = time.monotonic() - start
                break
            else:
                switches[0].sample()
            time.sleep(POLL_S)
        load_after = load_average()
        time.sleep(SETTLE_S)
        rss_after = proc_status_kb(pid, "VmRSS")
        peak = proc_status_kb(pid, "VmHWM")
        cpu_end = tree_cpu_seconds(pid)
        alive = launcher.poll() is None
        packages = server_log.finish()
    finally:
        stop(launcher)
    if not alive:
        return {"ok": False, "why": "the launcher ended after the download"}
    faults = check_archives(content, ctx["expected"])
    first_request = first - start
    update_list, content_start = server_log.road_requests()
    if update_list is None or content_start is None or not update_list <= content_start:
        faults.append("no update file list, then content-server list, before the first planet request")
    voluntary, involuntary = switches[0].since_start()
    pauses = sum(seconds for _, seconds in ctx["pauses"])
    result = {"ok": not faults, "why": "; ".join(faults[:5]), "faults": len(faults), "wall": done,
              "first_request": first_request, "from_first": done - first_request, "pauses": pauses,
              "startup_less_pauses": first_request - pauses, "wall_less_pauses": done - pauses,
              "cpu": cpu_done, "cpu_end": cpu_end, "cpu_from_first": cpu_done - cpu_first[0],
              "ctx_voluntary": voluntary / count,
              "ctx_involuntary": involuntary / count, "ctx": (voluntary + involuntary) / count,
              "idle_rss": idle_rss * 1024 / MB, "peak_rss": peak * 1024 / MB, "rss_after": rss_after * 1024 / MB,
              "packages": packages, "load_before": load_before, "load_after": load_after}
    if not faults:
        result.update({"to_update_list": update_list - start, "update_tail": content_start - update_list,
                       "content_lead": first - content_start})
    return result


def run_curl(ctx, set_name):
    out = ctx["curl_out"]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    os.sync()
    argv = ["curl", "--silent", "--show-error", "--fail", "--create-dirs", "--parallel", "--parallel-max", "12",
            "--config", ctx["curl_config"]]
    server_log = ctx["server_log"]
    log = open(os.path.join(ctx["work"], "curl-%s.log" % set_name), "ab")
    load_before = load_average()
    server_log.begin()
    start = time.monotonic()
    process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)
    log.close()
    peak = 0
    try:
        # Ended but not yet reaped, the process still shows its scheduler figures.
        while os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
            peak = max(peak, proc_status_kb(process.pid, "VmHWM"))
            if time.monotonic() - start > RUN_LIMIT_S:
                process.kill()
            time.sleep(POLL_S)
    except BaseException:
        process.kill()
        process.wait()
        raise
    run_queue_wait = run_queue_wait_seconds(process.pid)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    syncfs(ctx["out_root"])
    wall = time.monotonic() - start
    load_after = load_average()
    packages = server_log.finish()
    first = server_log.first_request()
    faults = check_plain_files(out, ctx["expected"])
    shutil.rmtree(out, ignore_errors=True)
    ok = process.returncode == 0 and faults == 0 and first is not None
    cpu = usage.ru_utime + usage.ru_stime
    first_request = first - start if first is not None else wall
    count = len(ctx["expected"])
    return {"ok": ok, "why": "curl ended with %d, %d files wrong%s" % (
                process.returncode, faults, "" if first is not None else ", no planet request in the server's log"),
            "faults": faults, "wall": wall, "ctx_voluntary": usage.ru_nvcsw / count,
            "ctx_involuntary": usage.ru_nivcsw / count, "ctx": (usage.ru_nvcsw + usage.ru_nivcsw) / count,
            "first_request": first_request, "from_first": wall - first_request, "cpu": cpu,
            "peak_rss": peak * 1024 / MB, "cpu_share": cpu / wall, "run_queue_wait": run_queue_wait,
            "load_before": load_before, "load_after": load_after}


def curl_starved(curl, least_cpu):
    """Why a curl run was starved of CPU, or "" when it was not."""
    why = []
    wait = curl["run_queue_wait"]
    if wait is not None and wait >= STARVED_WAIT_SHARE * curl["wall"]:
        why.append("waited %.2f s of its %.2f s for a CPU" % (wait, curl["wall"]))
    if curl["cpu"] >= STARVED_CPU_FACTOR * least_cpu:
        why.append("used %.2f s of CPU, %.1f times the %.2f s of the set's leanest curl run" % (
            curl["cpu"], curl["cpu"] / least_cpu, least_cpu))
    return "; ".join(why)


def ratios(values, form="%.2f"):
    return " ".join(form % v for v in (min(values), statistics.median(values), max(values)))


def ratio_text(ours, theirs):
    return "%.2f" % (ours / theirs) if theirs else "n/a"


def span(values, unit=""):
    return "%.2f to %.2f%s" % (min(values), max(values), unit)


def bench_set(build, base_work, set_name, runs, threads, out_base):
    tools = os.path.join(build, "tools")
    count, size = SETS[set_name]
    # The site, the archives and curl's files, each the size of the set, and a tenth more.
    for folder, copies in ((base_work, 1 if out_base else 3), (out_base, 2)):
        if folder:
            free = os.statvfs(folder)
            if free.f_bavail * free.f_frsize < copies * count * size * 1.1:
                fail("%s: %.1f GB free in %s, %.1f GB needed" % (
                    set_name, free.f_bavail * free.f_frsize / 1e9, folder, copies * count * size * 1.1 / 1e9))
    work = tempfile.mkdtemp(prefix="launcherbench-%s-" % set_name, dir=base_work)
    out_root = tempfile.mkdtemp(prefix="launcherbench-out-%s-" % set_name, dir=out_base) if out_base else work
    print("%s: making the site (%d files of %d bytes) ..." % (set_name, count, size), flush=True)
    made = time.monotonic()
    try:
        client, site, expected = make_set(tools, work, set_name)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        if out_root != work:
            shutil.rmtree(out_root, ignore_errors=True)
        raise
    print("%s: site made in %.0f s" % (set_name, time.monotonic() - made), flush=True)

    # The installation: the site's client as it is (already current) with the launcher beside it.
    install = os.path.join(work, "install")
    shutil.copytree(client, install)
    shutil.copy2(os.path.join(build, "launcher", "Trailstarter"), os.path.join(install, "Trailstarter"))
    with open(os.path.join(install, "site.txt"), "w") as f:
        f.write("localhost")
    shutil.rmtree(client)

    content_parent = out_root if out_base else install
    ctx = {"work": work, "install": install, "out_root": out_root, "threads": threads, "expected": expected,
           "content_parent": content_parent, "content_parent_setting": out_root if out_base else "",
           "content": os.path.join(content_parent, "public_users_data", "dynamic_content"),
           "config": os.path.join(work, "config"), "home": os.path.join(work, "home"),
           "server_log_path": os.path.join(work, "requests.log"), "curl_out": os.path.join(out_root, "curl"),
           "runtime": os.path.join(work, "runtime"), "pauses": pause_constants()}
    os.mkdir(ctx["runtime"], 0o700)

    server = router = None
    ctx["server_log"] = None
    try:
        server, address = start_standin([os.path.join(tools, "standin-server", "standin-server"), "--root", site,
                                         "--listen", "127.0.0.1:0", "--log", ctx["server_log_path"]],
                                        os.path.join(work, "standin-server.log"))
        ctx["server_log"] = ServerLog(ctx["server_log_path"])
        url = "http://%s/" % address
        with open(os.path.join(site, "download_servers.xml"), "w") as f:
            f.write('<?xml version="1.0"?>\n<downloadServers>\n  <downloadServer>%s</downloadServer>\n'
                    '</downloadServers>\n' % url)
        router, _ = start_standin([os.path.join(tools, "standin-router", "standin-router"), "--listen",
                                   "127.0.0.1:30584", "--version", SITE_VERSION],
                                  os.path.join(work, "standin-router.log"))
        ctx["parameters"] = ["web.update.url=" + url, "web.terms.url=" + url, "web.news.host=" + address,
                             "crash.report_url=%scrashreport.xml" % url]
        ctx["curl_config"] = os.path.join(work, "curl.txt")
        with open(ctx["curl_config"], "w") as f:
            for name, (_, _, served) in expected.items():
                f.write('url = "%s%s"\noutput = "%s"\n' % (url, served, os.path.join(ctx["curl_out"], name)))

        env = dict(os.environ)
        env.update({"QT_QPA_PLATFORM": "offscreen", "HOME": ctx["home"],
                    "XDG_CONFIG_HOME": os.path.join(ctx["home"], ".config"),
                    "XDG_DATA_HOME": os.path.join(ctx["home"], ".local", "share"),
                    "XDG_CACHE_HOME": os.path.join(ctx["home"], ".cache"),
                    # The single-instance lock goes here: a launcher of another run on this
                    # machine must not make ours step aside (it would end at once with 0).
                    "TRAILSTARTER_TEST_RUNTIME_DIR": ctx["runtime"],
                    "TRAILSTARTER_USER_HIVE": os.path.join(ctx["config"], "user-hive.txt"),
                    "TRAILSTARTER_MACHINE_HIVE": os.path.join(ctx["config"], "machine-hive.txt")})
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("SOLVENDA_STANDIN_RECORD", None)
        if os.getuid() == 0:
            # The browser engine's sandbox needs user namespaces that a root run lacks.
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
            env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--no-sandbox " + env.get("QTWEBENGINE_CHROMIUM_FLAGS", "")

        total_mb = count * size / MB
        pause_names = ", ".join("%s %.2f s" % p for p in ctx["pauses"])

        def switches(r):
            return "ctx switches/file %.2f (%.2f voluntary + %.2f involuntary)" % (
                r["ctx"], r["ctx_voluntary"], r["ctx_involuntary"])

        def lines(label, side, r):
            head = "%s %-4s " % (label, side)
            text = head + "wall %.2f s (start-up %.2f s + from first request %.2f s)  %.1f MB/s  %.0f files/s" % (
                r["wall"], r["first_request"], r["from_first"], total_mb / r["wall"], count / r["wall"])
            if side == "curl":
                wait = r["run_queue_wait"]
                text += "  cpu %.2f s  cpu/wall %.2f  run-queue wait %s  %s  peak_rss %.1f MB  load %.2f -> %.2f" % (
                    r["cpu"], r["cpu_share"], "n/a" if wait is None else "%.2f s" % wait, switches(r), r["peak_rss"],
                    r["load_before"], r["load_after"])
                return [text + "  files checked: %d faults" % r["faults"]]
            text += "  cpu %.2f s (from first request %.2f s; %.2f s %.0f s later)  %s  load %.2f -> %.2f" % (
                r["cpu"], r["cpu_from_first"], r["cpu_end"], SETTLE_S, switches(r), r["load_before"], r["load_after"])
            startup = head + ("start-up %.2f s: to the update file list %.2f s, update file list to the content road "
                              "%.2f s (holds the %s), content road to the first planet request %.2f s; pauses %.2f s; "
                              "start-up less pauses %.2f s; wall less pauses %.2f s") % (
                r["first_request"], r["to_update_list"], r["update_tail"], pause_names, r["content_lead"],
                r["pauses"], r["startup_less_pauses"], r["wall_less_pauses"])
            memory = head + ("memory idle %.1f MB, peak %.1f MB (idle + %.1f MB), %.0f s after %.1f MB (idle + %.1f MB)"
                             "  update packages %d  archives checked: %d faults") % (
                r["idle_rss"], r["peak_rss"], r["peak_rss"] - r["idle_rss"], SETTLE_S, r["rss_after"],
                r["rss_after"] - r["idle_rss"], r["packages"], r["faults"])
            return [text, startup, memory]

        def attempt(run, number):
            label = "run %d%s %s" % (run, "" if number == 0 else " (rerun %d)" % number, set_name)
            order = ("ours", "curl") if run % 2 == 1 else ("curl", "ours")
            results = {}
            for side in order:
                r = run_ours(env, ctx, set_name) if side == "ours" else run_curl(ctx, set_name)
                results[side] = r
                if not r["ok"]:
                    raise Failed("%s %s failed: %s" % (label, side, r["why"]))
                print("\n".join(lines(label, side, r)), flush=True)
            ours, curl = results["ours"], results["curl"]
            print(("%s ours/curl end to end %.2f (curl %.2f s / ours %.2f s)  pauses taken out %.2f (curl %.2f s / ours "
                   "%.2f - %.2f s)  from first request %.2f (curl %.2f s / ours %.2f s)  cpu %.2f, from first request %.2f"
                   "  ctx switches/file %s"
                   "  load %.2f -> %.2f") % (
                label, curl["wall"] / ours["wall"], curl["wall"], ours["wall"],
                curl["wall"] / ours["wall_less_pauses"], curl["wall"], ours["wall"], ours["pauses"],
                curl["from_first"] / ours["from_first"], curl["from_first"], ours["from_first"],
                ours["cpu"] / curl["cpu"], ours["cpu_from_first"] / curl["cpu"], ratio_text(ours["ctx"], curl["ctx"]),
                results[order[0]]["load_before"], results[order[1]]["load_after"]), flush=True)
            return ours, curl

        # Every run once; then, while the last attempt of a run has a starved curl (judged against
        # the leanest curl of all attempts so far), that run again, at most MAX_RERUNS times.
        tries = {}
        for run in range(1, runs + 1):
            tries[run] = [attempt(run, 0)]
        while True:
            least = min(c["cpu"] for t in tries.values() for _, c in t)
            again = [(run, curl_starved(t[-1][1], least)) for run, t in tries.items()]
            again = [(run, why) for run, why in again if why and len(tries[run]) <= MAX_RERUNS]
            if not again:
                break
            for run, why in again:
                print("run %d %s: curl starved (%s): run again" % (run, set_name, why), flush=True)
                tries[run].append(attempt(run, len(tries[run])))
        pairs = []
        for run, t in tries.items():
            ours, curl = t[-1]
            curl["starved"] = curl_starved(curl, least)
            if curl["starved"]:
                print("run %d %s: curl starved in every attempt (%s): the last one is quoted, flagged" % (
                    run, set_name, curl["starved"]), flush=True)
            pairs.append((ours, curl, len(t) - 1))
    except Failed as e:
        # The work folder goes; its logs are kept beside it.
        logs = tempfile.mkdtemp(prefix="launcherbench-logs-%s-" % set_name, dir=base_work)
        for name in os.listdir(work):
            if name.endswith(".log"):
                shutil.copy2(os.path.join(work, name), logs)
        fail("%s (logs in %s)" % (e, logs))
    finally:
        stop(router)
        stop(server)
        if ctx["server_log"] is not None:
            ctx["server_log"].close()
        shutil.rmtree(work, ignore_errors=True)
        if out_root != work:
            shutil.rmtree(out_root, ignore_errors=True)
    return pairs


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the release build folder")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=12, help="Connection\\DownloadThreadCount of the launcher")
    parser.add_argument("sets", nargs="*", default=list(SETS), help="of " + ", ".join(SETS))
    a = parser.parse_args()
    for s in a.sets:
        if s not in SETS:
            fail("unknown set %s (known: %s)" % (s, ", ".join(SETS)))
    if a.runs < 1 or not 1 <= a.threads <= 32:
        fail("--runs must be at least 1 and --threads 1 to 32")
    # Ended with SIGTERM, the stand-ins and the work folder go as after a run.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    base_work = os.environ.get("TMPDIR") or "/tmp"
    out_base = os.environ.get("CONTENT_BENCH_OUT") or None

    summary = []
    for s in a.sets:
        pairs = bench_set(os.path.abspath(a.build), base_work, s, a.runs, a.threads, out_base)
        summary.append((s, pairs))
    pauses = pause_constants()
    print("threads %d, output on %s; ratios as min median max of the quoted runs (curl's figure over ours for "
          "times: higher is faster for us; ours over curl's for CPU, switches and memory: lower is leaner for us)" % (
              a.threads, out_base or base_work))
    print("pauses taken out: %s, read from the launcher's code (not measured; the update file list to the content "
          "road, from the server's request log, holds them); ctx switches: voluntary + involuntary per planet file, "
          "ours over every thread of the launcher's process tree from its first planet request to completion, curl "
          "over its whole process (wait4)" % ", ".join(
              "the %s %.2f s (%s in %s)" % (name, seconds, constant, source)
              for (name, seconds), (_, source, constant) in zip(pauses, PAUSES)))
    for s, pairs in summary:
        ours = [o for o, _, _ in pairs]
        curls = [c for _, c, _ in pairs]

        def each(side, key):
            return [r[key] for r in side]

        print("%s ours/curl end to end %s" % (s, ratios([c["wall"] / o["wall"] for o, c, _ in pairs])))
        print("%s ours/curl end to end, pauses taken out %s" % (
            s, ratios([c["wall"] / o["wall_less_pauses"] for o, c, _ in pairs])))
        print("%s ours/curl from first request %s" % (s, ratios([c["from_first"] / o["from_first"] for o, c, _ in pairs])))
        print("%s cpu ours/curl %s" % (s, ratios([o["cpu"] / c["cpu"] for o, c, _ in pairs])))
        print("%s cpu from first request ours/curl %s" % (s, ratios([o["cpu_from_first"] / c["cpu"] for o, c, _ in pairs])))
        if all(c["ctx"] for c in curls):
            print("%s ctx switches/file ours/curl %s" % (s, ratios([o["ctx"] / c["ctx"] for o, c, _ in pairs])))
        print("%s peak_rss ours/curl %s" % (s, ratios([o["peak_rss"] / c["peak_rss"] for o, c, _ in pairs])))
        print("%s ours wall %s, less pauses %s, start-up %s, start-up less pauses %s, from first request %s" % (
            s, span(each(ours, "wall"), " s"), span(each(ours, "wall_less_pauses"), " s"),
            span(each(ours, "first_request"), " s"), span(each(ours, "startup_less_pauses"), " s"),
            span(each(ours, "from_first"), " s")))
        print("%s ours start-up: to the update file list %s, update file list to the content road %s, content road "
              "to the first planet request %s" % (
                  s, span(each(ours, "to_update_list"), " s"), span(each(ours, "update_tail"), " s"),
                  span(each(ours, "content_lead"), " s")))
        print("%s ours cpu %s (from first request %s; %s %.0f s later), ctx switches/file %s (voluntary %s, "
              "involuntary %s)" % (
            s, span(each(ours, "cpu"), " s"), span(each(ours, "cpu_from_first"), " s"), span(each(ours, "cpu_end"), " s"),
            SETTLE_S, span(each(ours, "ctx")),
            span(each(ours, "ctx_voluntary")), span(each(ours, "ctx_involuntary"))))
        waits = [w for w in each(curls, "run_queue_wait") if w is not None]
        print("%s curl wall %s, start-up %s, from first request %s, cpu %s, cpu/wall %s, run-queue wait %s, "
              "ctx switches/file %s (voluntary %s, involuntary %s), peak_rss %s" % (
                  s, span(each(curls, "wall"), " s"), span(each(curls, "first_request"), " s"),
                  span(each(curls, "from_first"), " s"), span(each(curls, "cpu"), " s"),
                  span(each(curls, "cpu_share")), span(waits, " s") if waits else "n/a", span(each(curls, "ctx")),
                  span(each(curls, "ctx_voluntary")), span(each(curls, "ctx_involuntary")),
                  span(each(curls, "peak_rss"), " MB")))
        print("%s ours memory (min median max): idle %s MB, peak %s MB (idle + %s MB), %.0f s after %s MB "
              "(idle + %s MB)" % (
                  s, ratios(each(ours, "idle_rss"), "%.1f"), ratios(each(ours, "peak_rss"), "%.1f"),
                  ratios([o["peak_rss"] - o["idle_rss"] for o in ours], "%.1f"), SETTLE_S,
                  ratios(each(ours, "rss_after"), "%.1f"), ratios([o["rss_after"] - o["idle_rss"] for o in ours], "%.1f")))
        loads = [r[k] for o, c, _ in pairs for r in (o, c) for k in ("load_before", "load_after")]
        print("%s load average (1 min) %s; reruns for a starved curl %d; starved runs quoted %d; "
              "archives and curl's files checked: %d faults" % (
                  s, span(loads), sum(n for _, _, n in pairs), sum(1 for _, c, _ in pairs if c["starved"]),
                  sum(o["faults"] + c["faults"] for o, c, _ in pairs)))

if __name__ == "__main__":
    main()
