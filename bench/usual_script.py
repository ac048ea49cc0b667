#!/usr/bin/env python3
"""The script a user would otherwise write: OpenCV-Python and numpy, a 16-thread pool, the three
metrics as defined (grey via COLOR_BGR2GRAY; variance of the CV_64F Laplacian; mean Sobel gradient
magnitude; mean magnitude of the full 2-D FFT). For the benchmark comparison only.

usage: usual_script.py ALGORITHM FOLDER
"""
import os
import sys
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np


def score(path, algorithm):
    image = cv2.imread(path)
    grey = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
    if algorithm == "laplacian":
        return cv2.Laplacian(grey, cv2.CV_64F).var()
    if algorithm == "sobel":
        gx = cv2.Sobel(grey, cv2.CV_64F, 1, 0, ksize=3)
        gy = cv2.Sobel(grey, cv2.CV_64F, 0, 1, ksize=3)
        return np.mean(np.sqrt(gx ** 2 + gy ** 2))
    if algorithm == "fourier":
        return np.mean(np.abs(np.fft.fft2(grey)))
    raise ValueError(f"Invalid algorithm: {algorithm}")


def main():
    algorithm, folder = sys.argv[1], sys.argv[2]
    names = [n for n in os.listdir(folder) if n.lower().endswith((".png", ".jpg", ".jpeg", ".bmp"))]
    with ThreadPoolExecutor(max_workers=16) as pool:
        for name, value in zip(names, pool.map(lambda n: score(os.path.join(folder, n), algorithm), names)):
            print(f"{value!r}\t{name}")


if __name__ == "__main__":
    main()
