#!/usr/bin/env python3
"""Runs the README's worked example and the recipes of its splitting section, as they stand, on a
1280x720 and a 1920x1080 clip, and checks every status and the size of every output. The recipes
for other machines run on this one: `ssh HOST COMMAND` runs COMMAND here, the rsync recipe's
command runs once per line of segments.tsv, and the Kubernetes pod's script once per index.

    readme_examples_test.py TOOL SOURCE_DIR

Exit status 0 when everything holds, 1 otherwise, 77 (skipped) without ffmpeg, GNU parallel, a
Python with numpy, or frame interpolation.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
SIZES = [(1280, 720), (1920, 1080)]
CLIP_FRAMES = 12  # the pair example reads frames 10 and 11
RATE = "30/1"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAILED: {what}")
    return condition


def section(readme, heading):
    """The text under `heading` up to the next heading of the same or a higher level (a line in a
    fenced block is no heading)."""
    level = len(heading.split(" ")[0])
    lines = readme.split("\n")
    start = lines.index(heading) + 1
    fenced = False
    for end in range(start, len(lines)):
        fenced = fenced != lines[end].lstrip().startswith("```")
        if not fenced and re.match(r"#{1,%d} " % level, lines[end]):
            return "\n".join(lines[start:end]) + "\n"
    return "\n".join(lines[start:]) + "\n"


def blocks(text, kind="sh"):
    """The fenced blocks of `kind` that start a line (indented ones show output, not commands)."""
    return re.findall(r"^```%s\n(.*?)^```$" % kind, text, re.S | re.M)


def only(found, what):
    if len(found) != 1:
        raise SystemExit(f"the README has {len(found)} blocks for {what}, not one")
    return found[0]


def probe(path):
    """Width, height and decoded frame count of a video or picture, or None."""
    run = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height,nb_read_frames", "-of", "csv=p=0", path],
                         capture_output=True, text=True)
    if run.returncode != 0:
        return None
    width, height, frames = run.stdout.strip().split(",")
    return int(width), int(height), int(frames)


def pythonWithNumpy():
    for python in (shutil.which("python3"), "/usr/bin/python3"):
        if python and subprocess.run([python, "-c", "import numpy"], capture_output=True).returncode == 0:
            return python
    return None


FAKE_SSH = """#!/bin/sh
# ssh [OPTIONS] HOST [COMMAND...]: runs COMMAND on this machine, as HOST would.
while [ $# -gt 0 ]; do
  case "$1" in
    -[bcDEeFIiJLlmOopQRSWw]) shift 2 ;;
    --) shift; break ;;
    -*) shift ;;
    *) shift; break ;;
  esac
done
[ "${1:-}" = "--" ] && shift
exec sh -c "$*"
"""


def runScript(folder, script, env, name):
    path = os.path.join(folder, name + ".sh")
    with open(path, "w") as file:
        file.write(script)
    return subprocess.run(["bash", path], cwd=folder, env=env, capture_output=True, text=True)


def examples(readme):
    worked = section(readme, "### Worked example with ffmpeg")
    split = section(readme, "## Splitting long work across machines")
    runnable = blocks(worked) + [b for b in blocks(split) if "kubectl" not in b and "--transferfile" not in b]
    clip = only([b for b in runnable if "testsrc2" in b], "the clip")
    return {
        "runnable": runnable,
        "clip": clip,
        "probe": only([b for b in runnable if "ffprobe" in b and "width=" in b], "the clip's size"),
        "retime": only([b for b in runnable if "--retime plan.json" in b], "retiming"),
        "motion": only([b for b in runnable if "--motion" in b], "motion analysis"),
        "pairs": only([b for b in runnable if "order.json" in b], "pair interpolation"),
        "numpy": only([b for b in runnable if "numpy" in b], "reading frames in Python"),
        "join": only([b for b in runnable if "retimed.mp4" in b], "the join"),
        "rsync": only([b for b in blocks(split) if "--transferfile" in b], "the rsync recipe"),
        "pod": only(blocks(split, "yaml"), "the Kubernetes job"),
    }


def segmentLines(folder):
    with open(os.path.join(folder, "segments", "segments.tsv")) as file:
        return [line.rstrip("\n").split("\t") for line in file]


def rawOutputs(folder):
    return {k: open(os.path.join(folder, "segments", f"segment-{k}.raw"), "rb").read()
            for k, *_ in segmentLines(folder)}


def leftovers(folder):
    return sorted(n for n in os.listdir(os.path.join(folder, "segments")) if n.endswith(".part"))


def runOnClip(tool, source, found, width, height, env):
    folder = tempfile.mkdtemp(prefix=f"readme-{width}x{height}-")
    print(f"== {width}x{height} in {folder}")
    os.symlink(os.path.join(source, "scripts"), os.path.join(folder, "scripts"))
    frameBytes = width * height * 8

    # The README's clip, at this size and shorter.
    clip = found["clip"]
    for text in ("size=1920x1080", "-frames:v 90"):
        if not check(text in clip, f"the clip's block has {text}"):
            return
    clip = clip.replace("size=1920x1080", f"size={width}x{height}").replace("-frames:v 90", f"-frames:v {CLIP_FRAMES}")

    # Every block in one session, in order; `set -e` and pipefail end it at the first failing command.
    script = "set -eu -o pipefail\n"
    for n, block in enumerate(found["runnable"]):
        block = clip if block is found["clip"] else block
        script += f"{{\n{block}}} > out-{n}.txt 2> err-{n}.txt\necho $? > status-{n}.txt\n"
    run = runScript(folder, script, env, "examples")
    for n, block in enumerate(found["runnable"]):
        status = os.path.join(folder, f"status-{n}.txt")
        ok = os.path.exists(status) and open(status).read() == "0\n"
        if not check(ok, f"{width}x{height}: block {n} ends with status 0:\n{block}"):
            print(open(os.path.join(folder, f"err-{n}.txt")).read() if os.path.exists(
                os.path.join(folder, f"err-{n}.txt")) else run.stderr)
            return
    out = {name: open(os.path.join(folder, f"out-{found['runnable'].index(found[name])}.txt")).read()
           for name in ("probe", "motion", "pairs", "numpy", "join")}
    err = {name: open(os.path.join(folder, f"err-{found['runnable'].index(found[name])}.txt")).read()
           for name in ("retime", "join")}

    check(out["probe"] == f"{width}x{height} at {RATE} frames per second\n", f"the clip's size: {out['probe']!r}")
    check(probe(os.path.join(folder, "output.mp4")) == (width, height, 2), "output.mp4: two frames of the clip's size")
    check(err["retime"] == "f 1\nf 2\n", f"retiming reports two frames: {err['retime']!r}")
    lines = out["motion"].splitlines()
    check(len(lines) == CLIP_FRAMES - 1, f"motion analysis prints {CLIP_FRAMES - 1} lines: {len(lines)}")
    check(all(re.fullmatch(r"m %d( -?[0-9.e+-]+){5}" % (n + 1), line) for n, line in enumerate(lines)),
          "motion lines read m <pair> and five numbers")
    check(out["pairs"] == "done 0\n", f"pair interpolation prints done 0: {out['pairs']!r}")
    check(os.path.getsize(os.path.join(folder, "f10-11.raw")) == 3 * frameBytes, "f10-11.raw holds three frames")
    for name in ("f10.png", "f11.png", "f10-11-1.png", "f10-11-2.png", "f10-11-3.png"):
        check(probe(os.path.join(folder, name)) == (width, height, 1), f"{name} has the clip's size")
    check(out["numpy"].splitlines()[0] == f"(3, {height}, {width}, 4)", f"numpy reads the frames: {out['numpy']!r}")

    # The segments: complete, of the size segments.tsv gives, and joined into the whole run.
    entries = 2 * CLIP_FRAMES - 1
    tsv = segmentLines(folder)
    check(len(tsv) > 1, "the doubling plan is cut into several segments")
    check(sum(int(line[3]) for line in tsv) == entries * frameBytes, "segments.tsv gives the whole output's size")
    outputs = rawOutputs(folder)
    for k, first, last, size in tsv:
        check(len(outputs[k]) == int(size), f"segment {k} has the size segments.tsv gives")
    check(leftovers(folder) == [], "no .part file is left")
    whole = subprocess.run(f"ffmpeg -v error -i input.mp4 -f rawvideo -pix_fmt rgba64le - | '{tool}' --retime "
                           "double.json 2>/dev/null", shell=True, cwd=folder, capture_output=True)
    joined = b"".join(outputs[k] for k, *_ in tsv)
    check(whole.returncode == 0 and joined == whole.stdout,
          f"the segments join into the output of one whole run ({len(joined)} and {len(whole.stdout)} bytes)")
    check(probe(os.path.join(folder, "retimed.mp4")) == (width, height, entries), "retimed.mp4 holds the whole plan")
    check(err["join"] == "", f"the join reports nothing: {err['join']!r}")

    # The rsync recipe's command and the Kubernetes pod's script, run here for every segment.
    command = re.search(r"^  '(.*)' \\\n  ::::", found["rsync"], re.S | re.M)
    pod = re.search(r"^ *- \|\n(.*?)\n *resources:", found["pod"], re.S | re.M)
    if check(command and pod, "the rsync command and the pod's script are found"):
        podScript = "\n".join(line[14:] for line in pod.group(1).splitlines())
        for k, first, last, _ in tsv:
            line = command.group(1).replace("{1}", k).replace("{2}", first).replace("{3}", last)
            for how, text, extra in (("rsync recipe", line, {}), ("pod", podScript, {"JOB_COMPLETION_INDEX": k})):
                os.remove(os.path.join(folder, "segments", f"segment-{k}.raw"))
                ran = subprocess.run(["sh", "-c", text], cwd=folder, env=dict(env, **extra), capture_output=True)
                raw = os.path.join(folder, "segments", f"segment-{k}.raw")
                check(ran.returncode == 0 and os.path.exists(raw) and open(raw, "rb").read() == outputs[k],
                      f"the {how} writes segment {k}: {ran.stderr.decode(errors='replace')}")

    # A segment that fails leaves nothing under either name, and the join then refuses.
    commands = open(os.path.join(folder, "commands.sh")).read().splitlines()
    os.remove(os.path.join(folder, "segments", "segment-1.raw"))
    os.remove(os.path.join(folder, "retimed.mp4"))
    failed = subprocess.run(["sh", "-c", commands[1]], cwd=folder, env=dict(env, INPUT="missing.mp4"),
                            capture_output=True)
    check(failed.returncode != 0, "a segment without its input fails")
    check(not os.path.exists(os.path.join(folder, "segments", "segment-1.raw")), "a failed segment leaves no output")
    check(leftovers(folder) == [], "a failed segment leaves no .part file")
    join = found["probe"] + found["join"]
    refused = runScript(folder, join, env, "join-missing")
    check(refused.returncode != 0, "the join refuses a missing segment")
    check("segments/segment-1.raw: missing" in refused.stderr, f"the join names the segment: {refused.stderr!r}")
    check(not os.path.exists(os.path.join(folder, "retimed.mp4")), "a refused join writes no output")
    with open(os.path.join(folder, "segments", "segment-1.raw"), "wb") as file:
        file.write(outputs["1"][:-frameBytes])
    refused = runScript(folder, join, env, "join-short")
    check(refused.returncode != 0 and "segments/segment-1.raw: missing or not" in refused.stderr,
          f"the join refuses a segment that is short by a frame: {refused.stderr!r}")
    check(not os.path.exists(os.path.join(folder, "retimed.mp4")), "a refused join writes no output")
    if not failures:
        shutil.rmtree(folder)


def main(tool, source):
    missing = [c for c in ("ffmpeg", "ffprobe", "parallel", "bash") if not shutil.which(c)]
    python = pythonWithNumpy()
    if missing or not python:
        print("SKIPPED: not installed: " + " ".join(missing + ([] if python else ["python3 with numpy"])))
        return SKIPPED
    if subprocess.run([tool, "--check"], capture_output=True).returncode != 0:
        print("SKIPPED: frame interpolation is not available")
        return SKIPPED
    found = examples(open(os.path.join(source, "README.md"), encoding="utf-8").read())

    # The tool's folder on PATH, before it a folder with `ssh` and the Python that has numpy.
    shims = tempfile.mkdtemp(prefix="readme-bin-")
    with open(os.path.join(shims, "ssh"), "w") as file:
        file.write(FAKE_SSH)
    os.chmod(os.path.join(shims, "ssh"), 0o755)
    os.symlink(python, os.path.join(shims, "python3"))
    env = dict(os.environ, PATH=os.pathsep.join([shims, os.path.dirname(tool), os.environ["PATH"]]))
    env["HOME"] = shims  # GNU parallel keeps its state below HOME
    os.makedirs(os.path.join(shims, ".parallel"))
    open(os.path.join(shims, ".parallel", "will-cite"), "w").close()
    env.pop("INPUT", None)
    for width, height in SIZES:
        runOnClip(tool, source, found, width, height, env)
    shutil.rmtree(shims)
    print(f"{len(failures)} checks failed" if failures else "every check held")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
