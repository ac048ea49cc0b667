#!/usr/bin/env python3
"""Labelled sets of real photographs under camera shake, soft and aberrated defocus and sensor
grain, at camera and export size, and every metric's figures on them per size and per class.

    shake_set.py build OUT [--seed S] [--split S] [--part all|a|b] [--variants N]
                           [--sizes camera,export] [--packages DIR]
    shake_set.py evaluate OUT SCORER [--threshold T] [--metrics LIST] [--part all|a|b]
    shake_set.py calibrate OUT [OUT...] --scorer SCORER

build: takes every photo of focus_set.py (PHOTOS and MORE_PHOTOS) and the photographs among
enlightenment-data's backgrounds (ENLIGHTENMENT_PHOTOS: JPEGs inside .edj files, the package at a
pinned version, each file checked against its SHA-256), fetched with `apt-get download` and
unpacked into DIR (nothing is installed). The photos are split by --split (default: the seed) into
halves "a" and "b", the camera-capable ones (at least CAMERA_MIN_SOURCE pixels on the long side)
and the others each halved on their own, so both halves have photos at both sizes. Each photo of
the chosen part is shrunk by at least 1.5x (so that a sharp photo is sharp at the pixel level):
to the camera size (CAMERA_SIDE_RANGE pixels on the long side where the photo allows; only the
camera-capable photos) and to the export size (EXPORT_SIDE), --variants times per size with other
draws, and each copy is written in every class of SHARP_CLASSES and BLURRY_CLASSES. Every blur is
given in pixels of the copy's own size and applied in linear light; grain is made as a sensor
makes it (Poisson-Gaussian noise on a Bayer mosaic, white balance, demosaicing); every file is a
JPEG of quality 60-95. OUT/labels.csv gives each file's class, size, photo, part, JPEG quality and
its parameters.

evaluate: scores OUT with `SCORER --no-cache --algorithm NAME OUT` (sharpsift-score) for each
metric at its recommended threshold (focus: at --threshold T if given, any number) and prints per
size: ROC AUC,
accuracy, sharp called blurry, blurry called sharp, the share judged right per class, and the
median ratio (and range) of the untouched sharp copy's score at camera size over its score at
export size (the same photo and variant).

calibrate: scores the sets with focus and prints the threshold at which the larger error rate of
the worse size over all of them together is lowest, then every size's figures there.
"""
import csv
import math
import os
import random
import statistics
import sys

import cv2
import numpy as np

import focus_set as fs

# Real photographs among enlightenment-data's backgrounds: each .edj file holds the photo at a
# ladder of sizes, the largest 3840 px wide. Looked at whole and at 100 % after a 1.5x shrink;
# left out: Dunes, Flat-Fan, Flat-Stone-Pattern, Sunset-Hills and the Squiggles (digital art),
# Foggy-Trees, God-Rays and Sunset-Clouds (fog and clouds, nothing sharp at the pixel level).
ENLIGHTENMENT_PHOTOS = [
    ("enlightenment-data", "usr/share/enlightenment/data/backgrounds/" + name + ".edj")
    for name in ["Bamboo", "Green-Maple", "Lichen-Branches", "Mountain", "Peaks", "Red-Maple",
                 "Sea-of-Lanterns", "Snow-Trees", "Spruce-Needles", "White-Flower", "Yellow-Flower"]]
ENLIGHTENMENT_SHA256 = {
    "Bamboo": "53ea365cefdf42f49d68b1415a2255b74a8e4594fe78d7c39c5af60a6e897097",
    "Green-Maple": "78178a3f9af4372ac532c57cb9470209658ee3c21c381ccba5f7607dca090e46",
    "Lichen-Branches": "2a2f3a09e02dbfa50757444bc3100c90b91e3cb053c4cf7731334ead7d34042a",
    "Mountain": "9e05a784efaac919af789a0f89b4a5de711d1bac859ed971547d6cd09d54b75d",
    "Peaks": "25e7cd527440f434de0ac779a66d0a0704b5d0974405c60409beb257543f0ceb",
    "Red-Maple": "53ea5bf96fe8227c18fd2f27536cf46fea33bdb3db8c154eb412ce1127c54882",
    "Sea-of-Lanterns": "d880dc109bf6d4eb493feae612f61f63249ff494b3cbce9216646fe9d92109c0",
    "Snow-Trees": "09da5c21c6ff02628c61bb6c60e0760a0b5996d022bfddbf0bed6ef620ce5b5b",
    "Spruce-Needles": "e4ba168d17daffec459e96d09835462ef137d97dbdadda6f5a4e0eef46c83cca",
    "White-Flower": "6e464125ba760eda1aed776921b8e665fece221d327710e988129ac18dc0528d",
    "Yellow-Flower": "28002bd39a732f6b6a4ef4335931a25cb73d2340b1d95da51e3a8b53b735baa2",
}
VERSIONS = dict(fs.MORE_VERSIONS, **{"enlightenment-data": "0.25.4-2"})
DIGESTS = dict(fs.MORE_SHA256, **{path: ENLIGHTENMENT_SHA256[fs.photo_name(path)]
                                  for _, path in ENLIGHTENMENT_PHOTOS})
ALL_PHOTOS = fs.PHOTOS + fs.MORE_PHOTOS + ENLIGHTENMENT_PHOTOS

CAMERA_MIN_SOURCE = 3800          # camera size: photos this large (3840 give 2560), shrunk 1.5x
CAMERA_SIDE_RANGE = (3800, 4000)  # the camera copy's long side, drawn, where the photo allows
EXPORT_SIDE = 1600                # the export copy's long side (less for photos under 2400 px)
VARIANTS = 2

SHARP_CLASSES = ["sharp", "soft", "subject", "grain", "jpeg"]
BLURRY_CLASSES = ["defocus", "shake", "defocus_shake", "defocus_grain", "shake_grain",
                  "defocus_shake_grain"]
CLASSES = SHARP_CLASSES + BLURRY_CLASSES
SIZES = ["camera", "export"]


def read_photo(root, path, reduced=False):
    """The photo at `path` under root; for an .edj file, the largest JPEG it holds. `reduced`:
    at an eighth of its size (enough to know how large it is)."""
    flags = cv2.IMREAD_REDUCED_COLOR_8 if reduced else cv2.IMREAD_COLOR
    if not path.endswith(".edj"):
        return cv2.imread(os.path.join(root, path), flags)
    with open(os.path.join(root, path), "rb") as f:
        data = np.frombuffer(f.read(), np.uint8)
    starts = np.flatnonzero((data[:-2] == 0xFF) & (data[1:-1] == 0xD8) & (data[2:] == 0xFF))
    best, best_start = None, None
    for start in starts:
        small = cv2.imdecode(data[start:], cv2.IMREAD_REDUCED_GRAYSCALE_8)
        if small is not None and (best is None or small.shape[1] > best.shape[1]):
            best, best_start = small, start
    return cv2.imdecode(data[best_start:], flags) if best is not None else None


# ---------------------------------------------------------------- kernels

def defocus_kernel(radius, rim, ring=0.0, ellipticity=1.0, angle=0.0, shift=(0.0, 0.0)):
    """A defocus disc of `radius` px whose edge falls from full to nothing over `rim` px (a
    smoothstep), brighter towards its rim by `ring` (0: flat; over-corrected spherical
    aberration), squeezed to `ellipticity` across `angle` degrees (vignetted, cat's-eye
    discs) and moved by `shift` px (x, y); 4x supersampled, normalised to 1."""
    half = int(math.ceil(radius + rim / 2 + max(abs(shift[0]), abs(shift[1])))) + 1
    n, s = 2 * half + 1, 4
    coords = (np.arange(n * s, dtype=np.float64) + 0.5) / s - n / 2
    y, x = np.meshgrid(coords - shift[1], coords - shift[0], indexing="ij")
    a = math.radians(angle)
    u = x * math.cos(a) + y * math.sin(a)
    v = (-x * math.sin(a) + y * math.cos(a)) / ellipticity
    d = np.sqrt(u * u + v * v)
    t = np.clip((radius + rim / 2 - d) / max(rim, 1e-6), 0.0, 1.0)
    weight = t * t * (3 - 2 * t) * (1 - ring + ring * np.minimum(d / radius, 1.0) ** 2)
    kernel = weight.reshape(n, s, n, s).mean(axis=(1, 3))
    return (kernel / kernel.sum()).astype(np.float32)


def shake_trajectory(rng, steps=2000):
    """A camera-shake path as a random walk with inertia (Boracchi & Foi, "Modeling the
    performance of image restoration from motion blur", 2012): a velocity of constant speed
    turned at each step by a Gaussian push and a pull back to the start, now and then reversed
    by an abrupt shake. Returns the points (complex), unscaled."""
    anxiety = 0.1 * rng.random()
    centripetal = 0.7 * rng.random()
    gaussian_term = 10 * rng.random()
    big_shakes = 0.2 * rng.random()
    step = 1.0 / (steps - 1)
    v = complex(math.cos(2 * math.pi * rng.random()), math.sin(2 * math.pi * rng.random()))
    v = v / abs(v) * (anxiety if anxiety > 0 else step)
    x = np.zeros(steps, complex)
    for t in range(steps - 1):
        turn = 0.0
        if rng.random() < big_shakes * anxiety:
            angle = math.pi + rng.random() - 0.5
            turn = 2 * v * complex(math.cos(angle), math.sin(angle))
        v = v + turn + anxiety * (gaussian_term * complex(rng.gauss(0, 1), rng.gauss(0, 1)) - centripetal * x[t]) * step
        v = v / abs(v) * step
        x[t + 1] = x[t] + v
    return x


def shake_kernel(rng, extent, linger, samples=6000):
    """A shake kernel spanning `extent` px (the largest distance between two of its points):
    a stretch of shake_trajectory walked over the exposure at a speed that eases in and out, the
    share `linger` of the exposure spent nearly still at the two ends (a tremor of 0.15 px),
    rasterised by bilinear splatting and normalised to 1."""
    path = shake_trajectory(rng)
    length = int(len(path) * rng.uniform(0.3, 1.0))
    first = rng.randrange(len(path) - length + 1)
    path = path[first:first + length]
    arc = np.concatenate([[0.0], np.cumsum(np.abs(np.diff(path)))])
    arc /= arc[-1]
    # time -> position along the path: still at the start, moving with an eased speed, still
    # at the end
    start_share = linger * rng.random()
    end_share = linger - start_share
    ease = rng.random()
    tau = (np.arange(samples) + 0.5) / samples
    moving = np.clip((tau - start_share) / max(1e-9, 1 - linger), 0.0, 1.0)
    u = (1 - ease) * moving + ease * (0.5 - 0.5 * np.cos(math.pi * moving))
    points = np.interp(u, arc, path.real) + 1j * np.interp(u, arc, path.imag)
    hull = points[:: max(1, samples // 300)]
    span = float(np.abs(hull[:, None] - hull[None, :]).max())
    points = points / max(span, 1e-9) * extent
    jitter = np.random.default_rng(rng.randrange(1 << 30)).normal(0, 0.15, (samples, 2))
    still = (tau < start_share) | (tau > 1 - end_share)
    px = points.real + np.where(still, jitter[:, 0], 0.0)
    py = points.imag + np.where(still, jitter[:, 1], 0.0)
    px -= px.mean()
    py -= py.mean()
    half = int(math.ceil(max(np.abs(px).max(), np.abs(py).max()))) + 2
    n = 2 * half + 1
    kernel = np.zeros((n, n), np.float64)
    gx, gy = px + half, py + half
    ix, iy = np.floor(gx).astype(int), np.floor(gy).astype(int)
    fx, fy = gx - ix, gy - iy
    for dy, dx, w in ((0, 0, (1 - fx) * (1 - fy)), (0, 1, fx * (1 - fy)), (1, 0, (1 - fx) * fy), (1, 1, fx * fy)):
        np.add.at(kernel, (iy + dy, ix + dx), w)
    return (kernel / kernel.sum()).astype(np.float32)


# ---------------------------------------------------------------- degradations

def convolve_channels(linear, kernels):
    """linear (BGR) convolved with one kernel, or with one kernel per channel (B, G, R)."""
    if not isinstance(kernels, (list, tuple)):
        return fs.convolve(linear, kernels)
    return np.dstack([fs.convolve(np.ascontiguousarray(linear[..., c]), k) for c, k in enumerate(kernels)])


def defocus_kernels(p):
    """The defocus of draw p: one soft-rimmed disc, or (aberrated) a ring-weighted, slightly
    elliptical disc per channel whose red and blue differ in size and place (chromatic
    aberration)."""
    if not p["aberrated"]:
        return defocus_kernel(p["radius"], p["rim"])
    dx, dy = math.cos(math.radians(p["ca_angle"])) * p["ca_shift"], math.sin(math.radians(p["ca_angle"])) * p["ca_shift"]
    return [defocus_kernel(p["radius"] * (1 + factor), p["rim"], p["ring"], p["ellipticity"], p["angle"], shift)
            for factor, shift in ((-p["ca_scale"], (-dx, -dy)), (0.0, (0.0, 0.0)), (p["ca_scale"], (dx, dy)))]


def sensor_grain(linear, p, rng_np):
    """The image as a sensor records it: the light of each photosite of an RGGB Bayer mosaic
    counted in electrons (Poisson; exposed so that the image's mean green gathers `level`
    electrons, as auto-exposure does), read noise (Gaussian, `read` electrons), white balance
    (red and blue gains), then demosaiced (edge aware): grain that grows with the signal and
    whose colour is shared by neighbours."""
    h, w = linear.shape[:2]
    peak = p["level"] / max(float(linear[..., 1].mean()), 1e-3)  # electrons at white
    gains = np.array([p["wb_blue"], 1.0, p["wb_red"]], np.float32)  # B, G, R
    channel = np.ones((h, w), np.int64)
    channel[0::2, 0::2] = 2
    channel[1::2, 1::2] = 0
    mosaic = np.take_along_axis(linear, channel[..., None], axis=2)[..., 0] / gains[channel]
    electrons = rng_np.poisson(np.clip(mosaic, 0, None) * peak) + rng_np.normal(0.0, p["read"], (h, w))
    raw = electrons / peak * gains[channel]
    raw16 = np.clip(raw * 65535.0 + 0.5, 0, 65535).astype(np.uint16)
    return cv2.cvtColor(raw16, cv2.COLOR_BayerBG2BGR_EA).astype(np.float32) / 65535.0


def draw_parameters(rng, long_side):
    """The random parameters of one copy's classes, blurs in pixels of that copy."""
    def defocus(low, high):
        return {"radius": rng.uniform(low, high), "rim": rng.uniform(0.5, 1.5), "aberrated": rng.random() < 0.5,
                "ring": rng.uniform(0.3, 0.8), "ellipticity": rng.uniform(0.75, 1.0), "angle": rng.uniform(0, 180),
                "ca_scale": rng.uniform(0.04, 0.12), "ca_shift": rng.uniform(0.2, 0.7), "ca_angle": rng.uniform(0, 360)}

    def shake(low, high):
        return {"extent": rng.uniform(low, high), "linger": rng.uniform(0.1, 0.5), "path_seed": rng.randrange(1 << 30)}

    def grain():
        return {"level": math.exp(rng.uniform(math.log(8.0), math.log(50.0))), "read": rng.uniform(1.5, 4.0), "wb_red": rng.uniform(1.6, 2.4),
                "wb_blue": rng.uniform(1.3, 2.0), "noise_seed": rng.randrange(1 << 30)}

    return {
        "sharp": {"quality": rng.randint(90, 95)},
        "soft": {"sigma": rng.uniform(0.5, 0.6)},
        "subject": {"subject_radius": rng.uniform(0.05, 0.12) * long_side, "far_radius": rng.uniform(6.0, 14.0),
                    "subject_seed": rng.randrange(1 << 30)},
        "grain": grain(),
        "jpeg": {"quality": rng.randint(60, 70)},
        "defocus": defocus(2.5, 4.0),
        "shake": shake(6.0, 15.0),
        "defocus_shake": dict(defocus(2.0, 3.0), **shake(5.0, 12.0)),
        "defocus_grain": dict(defocus(2.5, 4.0), **grain()),
        "shake_grain": dict(shake(6.0, 15.0), **grain()),
        "defocus_shake_grain": dict(defocus(2.0, 3.0), **shake(5.0, 12.0), **grain()),
        "qualities": {kind: rng.randint(60, 95) for kind in CLASSES},
    }


def small_subject(bgr8, linear, p):
    """Depth of field around a small subject: sharp within subject_radius of a detailed point,
    the defocus disc growing with the distance beyond it to far_radius at the farthest pixel."""
    px, py = fs.subject_point(bgr8, random.Random(p["subject_seed"]))
    h, w = bgr8.shape[:2]
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    distance = np.hypot(x - px, y - py)
    growth = p["far_radius"] / max(1.0, float(distance.max()) - p["subject_radius"])
    return fs.variable_defocus(linear, np.maximum(0.0, distance - p["subject_radius"]) * growth)


def degrade(bgr8, kind, params):
    """The copy of class `kind` made from the sharp copy bgr8, and its JPEG quality."""
    p = params[kind]
    quality = p.get("quality", params["qualities"][kind])
    if kind in ("sharp", "jpeg"):
        return bgr8, quality
    linear = fs.to_linear(bgr8)
    if kind == "soft":
        linear = fs.gaussian(linear, p["sigma"])
    elif kind == "subject":
        linear = small_subject(bgr8, linear, p)
    if "radius" in p:
        linear = convolve_channels(linear, defocus_kernels(p))
    if "extent" in p:
        linear = fs.convolve(linear, shake_kernel(random.Random(p["path_seed"]), p["extent"], p["linger"]))
    if "level" in p:
        linear = sensor_grain(linear, p, np.random.default_rng(p["noise_seed"]))
    return fs.to_srgb8(linear), quality


# ---------------------------------------------------------------- building

def split_photos(root, split, part):
    """Each photo's half and the (package, path, long side) of the requested part: the
    camera-capable photos and the others halved on their own."""
    sides = {}
    for _, path in ALL_PHOTOS:
        small = read_photo(root, path, reduced=True)
        if small is None:
            sys.exit(f"cannot read {path}")
        sides[path] = max(small.shape[:2]) * 8
    part_of, chosen = {}, []
    for group, photos in (("camera", [p for p in ALL_PHOTOS if sides[p[1]] >= CAMERA_MIN_SOURCE]),
                          ("export", [p for p in ALL_PHOTOS if sides[p[1]] < CAMERA_MIN_SOURCE])):
        halves, picked = fs.split_in_parts(photos, random.Random(f"shake/{group}/{split}"), part)
        part_of.update(halves)
        chosen += picked
    return part_of, chosen


def build(out, seed, split, part, packages, variants, sizes):
    root = fs.fetch_packages(packages, ALL_PHOTOS, VERSIONS, DIGESTS)
    part_of, chosen = split_photos(root, split, part)
    os.makedirs(out, exist_ok=True)
    rows = []
    for package, path in sorted(chosen, key=lambda p: fs.photo_name(p[1])):
        photo = read_photo(root, path)
        if photo is None:
            sys.exit(f"cannot read {path} from {package}")
        name = fs.photo_name(path)
        src_long = max(photo.shape[:2])
        for size in sizes:
            if size == "camera" and src_long < CAMERA_MIN_SOURCE:
                continue
            for variant in range(variants):
                draw = random.Random(f"shake/{seed}/{name}/{size}/{variant}")
                top = src_long / fs.MIN_SHRINK
                side = int(min(top, draw.uniform(*CAMERA_SIDE_RANGE) if size == "camera" else EXPORT_SIDE))
                scale = side / src_long
                dims = (int(round(photo.shape[1] * scale)), int(round(photo.shape[0] * scale)))
                sharp = cv2.resize(photo, dims, interpolation=cv2.INTER_AREA)
                params = draw_parameters(draw, max(dims))
                for kind in CLASSES:
                    image, quality = degrade(sharp, kind, params)
                    file = f"{name}-{size}{variant}-{kind}.jpg"
                    cv2.imwrite(os.path.join(out, file), image, [cv2.IMWRITE_JPEG_QUALITY, quality])
                    label = "sharp" if kind in SHARP_CLASSES else "blurry"
                    described = ";".join(f"{k}={v:.3g}" if isinstance(v, float) else f"{k}={v}"
                                         for k, v in params[kind].items() if not k.endswith("seed") and k != "quality")
                    rows.append([file, label, kind, name, size, variant, dims[0], dims[1], part_of[path], quality, described])
                print(f"{name}: {photo.shape[1]}x{photo.shape[0]} -> {size} {dims[0]}x{dims[1]}", file=sys.stderr)
    with open(os.path.join(out, "labels.csv"), "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["file", "label", "class", "photo", "size", "variant", "width", "height", "part",
                         "quality", "parameters"])
        writer.writerows(rows)


# ---------------------------------------------------------------- evaluation

def size_figures(labels, scores, threshold=None):
    """ROC AUC, accuracy, sharp called blurry, blurry called sharp (by the scorer's verdicts,
    or at `threshold`) and the share right per class, of the labelled rows given."""
    def blurry(r):
        score, verdict = scores[r["file"]]
        return verdict if threshold is None else score < threshold
    sharp = [r for r in labels if r["label"] == "sharp"]
    blur = [r for r in labels if r["label"] == "blurry"]
    sharp_wrong = sum(1 for r in sharp if blurry(r)) / len(sharp)
    blurry_wrong = sum(1 for r in blur if not blurry(r)) / len(blur)
    accuracy = 1 - (sharp_wrong * len(sharp) + blurry_wrong * len(blur)) / len(labels)
    auc = fs.roc_auc([scores[r["file"]][0] for r in sharp], [scores[r["file"]][0] for r in blur])
    per_class = {}
    for r in labels:
        per_class.setdefault(r["class"], []).append(blurry(r) == (r["label"] == "blurry"))
    return auc, accuracy, sharp_wrong, blurry_wrong, {c: sum(v) / len(v) for c, v in per_class.items()}


def size_ratios(labels, scores):
    """Camera over export score of the untouched sharp copies of the same photo and variant."""
    copies = {}
    for r in labels:
        if r["class"] == "sharp":
            copies.setdefault((r["photo"], r["variant"]), {})[r["size"]] = scores[r["file"]][0]
    return [c["camera"] / c["export"] for c in copies.values() if "camera" in c and c.get("export", 0) > 0]


def report(labels, all_scores, thresholds):
    """Per metric and size: the summary table, then the share right per class."""
    print("| metric | size | images (sharp / blurry) | ROC AUC | accuracy | sharp called blurry | "
          "blurry called sharp | size ratio camera/export (median, range) |")
    print("|---|---|---|---|---|---|---|---|")
    per_class_rows = []
    for metric, scores in all_scores.items():
        ratios = size_ratios(labels, scores)
        ratio = f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})" if ratios else "-"
        for size in SIZES:
            rows = [r for r in labels if r["size"] == size]
            if not rows:
                continue
            auc, accuracy, sw, bw, right = size_figures(rows, scores, thresholds.get(metric))
            n_sharp = sum(1 for r in rows if r["label"] == "sharp")
            print(f"| {metric} | {size} | {len(rows)} ({n_sharp} / {len(rows) - n_sharp}) | {auc:.3f} | "
                  f"{accuracy:.3f} | {sw:.3f} | {bw:.3f} | {ratio if size == 'camera' else ''} |")
            per_class_rows.append(f"| {metric} | {size} | " + " | ".join(
                f"{right[c]:.2f}" if c in right else "-" for c in CLASSES) + " |")
    print(f"\nShare judged right per class (the first {len(SHARP_CLASSES)} are sharp):\n")
    print("| metric | size | " + " | ".join(CLASSES) + " |")
    print("|---|---|" + "---|" * len(CLASSES))
    print("\n".join(per_class_rows))


def read_labels(out, part="all"):
    labels = fs.read_labels(out, part)
    for r in labels:
        r["file"] = os.path.join(out, r["file"])
    return labels


def scores_of(outs, scorer, metric):
    """Each image's (score, called blurry at the metric's recommended threshold), by path."""
    scores = {}
    for out in outs:
        scores.update({os.path.join(out, name): v for name, v in fs.score_folder(scorer, metric, out).items()})
    return scores


def evaluate(out, scorer, part, metrics, threshold=None):
    labels = read_labels(out, part)
    print(f"{len(labels)} images from {len({r['photo'] for r in labels})} photos "
          f"({len({r['photo'] for r in labels if r['size'] == 'camera'})} at camera size), in {out}"
          + ("" if part == "all" else f", part {part}") + (f"; focus at threshold {threshold}" if threshold else "") + "\n")
    report(labels, {m: scores_of([out], scorer, m) for m in metrics}, {} if threshold is None else {"focus": threshold})


def calibrate(outs, scorer):
    labels = [r for out in outs for r in read_labels(out)]
    scores = scores_of(outs, scorer, "focus")
    def worst(threshold):
        rates = []
        for size in SIZES:
            rows = [r for r in labels if r["size"] == size]
            if rows:
                rates += size_figures(rows, scores, threshold)[2:4]
        return max(rates)
    candidates = sorted({round(v[0], 1) for v in scores.values()})
    best = min(candidates, key=lambda t: (worst(t), t))
    print(f"{len(labels)} images in {', '.join(outs)}: best threshold {best} "
          f"(larger error rate of the worse size {worst(best):.3f})\n")
    report(labels, {"focus": scores}, {"focus": best})


def main():
    parser, b, _ = fs.set_parsers(__doc__, float)
    b.add_argument("--variants", type=int, default=VARIANTS, help="copies per photo and size")
    b.add_argument("--sizes", default=",".join(SIZES), help="comma-separated: camera, export")
    args = parser.parse_args()
    if args.command == "build":
        sizes = args.sizes.split(",")
        if not sizes or any(s not in SIZES for s in sizes):
            parser.error("--sizes takes camera, export or both")
        build(args.out, args.seed, args.seed if args.split is None else args.split, args.part, args.packages,
              args.variants, sizes)
    elif args.command == "evaluate":
        evaluate(args.out, args.scorer, args.part, args.metrics.split(","), args.threshold)
    else:
        calibrate(args.outs, args.scorer)


if __name__ == "__main__":
    main()
