#!/usr/bin/python3
"""make_folder.py FOLDER COUNT: COUNT small JPEGs (64 x 48 noise, every other one blurred), 200 distinct."""
import sys
import cv2
import numpy as np

folder, count = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(1)
blobs = []
for i in range(200):
    img = (rng.random((48, 64)) * 255).astype(np.uint8)
    if i % 2:
        img = cv2.GaussianBlur(img, (0, 0), 3)
    blobs.append(cv2.imencode(".jpg", img)[1].tobytes())
for n in range(count):
    with open(f"{folder}/img_{n:06d}.jpg", "wb") as f:
        f.write(blobs[n % 200])
