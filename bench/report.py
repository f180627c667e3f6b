"""Turns the outputs of bench/report into a Markdown table and a quality-against-speed chart."""
import pathlib
import re
import sys

out = pathlib.Path(sys.argv[1])


def text(name):
    path = out / f"{name}.txt"
    return path.read_text() if path.exists() else ""


def number(name, pattern, group=1):
    match = re.search(pattern, text(name), re.MULTILINE)
    return float(match.group(group)) if match else None


def show(value, unit="", digits=2):
    return "n/a" if value is None else f"{value:.{digits}f}{unit}"


rows = []

copy_tool = number("retime", r"^vantera\s+[\d.]+ s\s+(\d+) MiB/s")
copy_cat = number("retime", r"^cat\s+[\d.]+ s\s+(\d+) MiB/s")
rows.append(("Straight copy, 1080p RGBA16 through a pipe", show(copy_tool, " MiB/s", 0), "cat", show(copy_cat, " MiB/s", 0)))
framed_tool = number("retime", r"^vantera zoom\+shift.*?([\d.]+) fps")
framed_ffmpeg = number("retime", r"^ffmpeg scale\+crop bicubic.*?([\d.]+) fps")
rows.append(("Zoom 1.1 + sub-pixel shift, 1080p", show(framed_tool, " fps", 1), "ffmpeg scale+crop (bicubic)", show(framed_ffmpeg, " fps", 1)))
raw_tool = number("raw", r"^rawOf1080p/real_time\s+([\d.]+) ms")
raw_memcpy = number("raw", r"^memcpyOf1080p/real_time\s+([\d.]+) ms")
rows.append(("raw of a 1080p working buffer", show(raw_tool, " ms"), "memcpy", show(raw_memcpy, " ms")))
rss40 = number("retime", r"^\s*40 frames:\s+([\d.]+) MiB")
rss160 = number("retime", r"^\s*160 frames:\s+([\d.]+) MiB")
rows.append(("Peak RSS, framed 1080p, 40 / 160 frames", f"{show(rss40, '', 0)} / {show(rss160, ' MiB', 0)}", "limit", "200 MiB, flat"))
decode_tool = number("retime", r"^vantera decode\s+([\d.]+) s")
decode_python = number("retime", r"^python json.load\s+([\d.]+) s")
rows.append(("Decoding a 432,000-entry plan", show(decode_tool, " s", 3), "Python json.load", show(decode_python, " s", 3)))

psnr_tool = number("interpolation-quality", r"mean engine ([\d.]+) dB")
psnr_blend = number("interpolation-quality", r"blend ([\d.]+) dB")
psnr_peer = number("interpolation-quality", r"minterpolate ([\d.]+) dB")
rows.append(("Interpolation quality, 12 Middlebury triplets (PSNR)", show(psnr_tool, " dB"), "minterpolate / blend",
             f"{show(psnr_peer, ' dB')} / {show(psnr_blend, ' dB')}"))
fast = r"== all backgrounds.*\n.*\n"
fast_psnr = [number("interpolation-fast-objects", fast + r"mean window PSNR\s+(\S+)\s+(\S+)\s+(\S+)", g) for g in (1, 2, 3)]
fast_whole = re.search(fast + r".*\n\s*balls found whole\s+(\S+)\s+(\S+)\s+(\S+)", text("interpolation-fast-objects"))
rows.append(("Small fast balls, PSNR around each ball halfway", show(fast_psnr[0], " dB"), "minterpolate / blend",
             f"{show(fast_psnr[1], ' dB')} / {show(fast_psnr[2], ' dB')}"))
if fast_whole:
    rows.append(("Small fast balls found whole (window >= 30 dB)", fast_whole.group(1), "minterpolate / blend",
                 f"{fast_whole.group(2)} / {fast_whole.group(3)}"))
stream_tool = number("interpolation-stream", r"^vantera-interp --retime:\s+([\d.]+) dB")
stream_peer = number("interpolation-stream", r"^ffmpeg minterpolate:\s+([\d.]+) dB")
rows.append(("Rebuilt dropped frames of a halved clip (PSNR)", show(stream_tool, " dB"), "minterpolate", show(stream_peer, " dB")))
speed_tool = number("interpolation-speed", r"^vantera-interp --retime:\s+([\d.]+) s")
speed_peer = number("interpolation-speed", r"^ffmpeg minterpolate:\s+([\d.]+) s")
frames_out = number("interpolation-speed", r"frames out: (\d+)")
fps_tool = frames_out / speed_tool if frames_out and speed_tool else None
fps_peer = frames_out / speed_peer if frames_out and speed_peer else None
rows.append(("Doubling the frame rate of 1080p", show(fps_tool, " fps out", 1), "minterpolate", show(fps_peer, " fps out", 1)))

reg_tool = number("motion-accuracy", r"^vantera registration\s+mean ([\d.]+) px")
reg_peer = number("motion-accuracy", r"^peer phaseCorrelate\s+mean ([\d.]+) px")
rows.append(("Registration error on camera shake (mean)", show(reg_tool, " px", 4), "phaseCorrelate", show(reg_peer, " px", 4)))
flow_tool = number("motion-accuracy", r"^vantera flow medians\s+mean ([\d.]+) px")
rows.append(("Flow median error on camera shake (mean)", show(flow_tool, " px", 4), "", ""))
motion_frames = number("motion-speed", r"^(\d+) frames of 1920x1080")


def motion_fps(cores, group):
    seconds = number("motion-speed", rf"^clip\s+{cores}\s+([\d.]+)\s+([\d.]+)", group)
    return motion_frames / seconds if motion_frames and seconds else None


motion_tool, motion_peer = motion_fps("all", 1), motion_fps("all", 2)
rows.append(("Motion analysis of a 1080p clip, all cores", show(motion_tool, " fps", 1), "vidstabdetect", show(motion_peer, " fps", 1)))
rows.append(("Motion analysis of a 1080p clip, one core", show(motion_fps("1", 1), " fps", 1), "vidstabdetect",
             show(motion_fps("1", 2), " fps", 1)))

lines = ["# Benchmarks against their peers", "", "| Measure | vantera-interp | Peer | Peer's figure |", "|---|---|---|---|"]
lines += [f"| {a} | {b} | {c} | {d} |" for a, b, c, d in rows]
lines += ["", "Raw outputs of each run are in the .txt files beside this report.", ""]
(out / "report.md").write_text("\n".join(lines))

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    print("no matplotlib: chart skipped", file=sys.stderr)
    sys.exit(0)

figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4.5))
if fps_tool and fps_peer and psnr_tool and psnr_peer:
    left.scatter([fps_tool], [psnr_tool], s=80, label="vantera-interp", color="tab:blue")
    left.scatter([fps_peer], [psnr_peer], s=80, label="ffmpeg minterpolate", color="tab:orange")
    if psnr_blend:
        left.axhline(psnr_blend, color="grey", linestyle="--", label="plain blend")
    left.set_xscale("log")
    left.set_xlabel("1080p output frames per second (log)")
    left.set_ylabel("PSNR of the in-between frame [dB]")
    left.set_title("Frame interpolation")
    left.legend()
if motion_tool and motion_peer:
    right.bar(["vantera-interp", "vidstabdetect"], [motion_tool, motion_peer], color=["tab:blue", "tab:orange"])
    right.set_ylabel("1080p frames per second")
    title = "Motion analysis"
    if reg_tool and reg_peer:
        title += f"\nregistration error {reg_tool:.3f} px vs phaseCorrelate {reg_peer:.3f} px"
    right.set_title(title)
figure.tight_layout()
figure.savefig(out / "quality-speed.png", dpi=110)
