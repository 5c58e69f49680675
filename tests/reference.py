"""Pure-Python model of the module's arithmetic.

Python floats are IEEE doubles and every operation below is rounded once, so these models give the
exact bits the native code must produce. They follow each policy's steps literally: no shortcut
here may change a grouping, or the model stops being an oracle.
"""

from __future__ import annotations

import math

NAIVE, NEUMAIER, PAIRWISE, EXACT = 0, 1, 2, 3
POLICIES = (NAIVE, NEUMAIER, PAIRWISE, EXACT)
BLOCK = 128


class Naive:
    def __init__(self):
        self.sum = 0.0

    def add(self, x):
        self.sum = self.sum + x

    def result(self):
        return self.sum


class Neumaier:
    def __init__(self):
        self.sum = 0.0
        self.comp = 0.0

    def add(self, x):
        t = self.sum + x
        if abs(self.sum) >= abs(x):
            self.comp = self.comp + ((self.sum - t) + x)
        else:
            self.comp = self.comp + ((x - t) + self.sum)
        self.sum = t

    def result(self):
        return self.comp + self.sum


class Pairwise:
    def __init__(self):
        self.sums = []  # (sum, weight), oldest first
        self.partial = 0.0
        self.count = 0

    def add(self, x):
        self.partial = self.partial + x
        self.count += 1
        if self.count == BLOCK:
            w = 1
            while self.sums and self.sums[-1][1] == w:
                s, _ = self.sums.pop()
                w *= 2
                self.partial = self.partial + s
            self.sums.append((self.partial, w))
            self.partial = 0.0
            self.count = 0

    def result(self):
        total = 0.0
        for s, _ in reversed(self.sums):
            total = total + s
        return self.partial + total


class Exact:
    def __init__(self):
        self.partials = []

    def add(self, x):
        i = 0
        p = self.partials
        for k in range(len(p)):
            y = p[k]
            if abs(y) > abs(x):
                x, y = y, x
            hi = x + y
            lo = y - (hi - x)
            if lo != 0.0 or lo != lo:
                p[i] = lo
                i += 1
            x = hi
        del p[i:]
        if x != 0.0 or x != x:
            p.append(x)

    def result(self):
        p = self.partials
        if not p:
            return 0.0
        j = len(p) - 1
        hi = p[j]
        lo = 0.0
        while j > 0:
            j -= 1
            x = hi
            y = p[j]
            hi = x + y
            yr = hi - x
            lo = y - yr
            if lo != 0.0 or lo != lo:
                break
        if j > 0 and ((lo < 0.0 and p[j - 1] < 0.0) or (lo > 0.0 and p[j - 1] > 0.0)):
            y = lo * 2.0
            x = hi + y
            yr = x - hi
            if y == yr:
                hi = x
        return hi


ACCUMULATORS = {NAIVE: Naive, NEUMAIER: Neumaier, PAIRWISE: Pairwise, EXACT: Exact}


def accumulator(policy):
    return ACCUMULATORS[policy]()


def policy_sum(values, policy):
    acc = accumulator(policy)
    for x in values:
        acc.add(float(x))
    return acc.result()


def l2_norm(values, policy):
    return math.sqrt(policy_sum([float(v) * float(v) for v in values], policy))


def dot(a_indices, a_values, b_indices, b_values, policy):
    """Merge walk over two identifier lists, products b * a in merge order."""
    acc = accumulator(policy)
    i = j = 0
    while i < len(a_indices) and j < len(b_indices):
        ai, bj = int(a_indices[i]), int(b_indices[j])
        if ai == bj:
            acc.add(float(b_values[j]) * float(a_values[i]))
            i += 1
            j += 1
        elif ai < bj:
            i += 1
        else:
            j += 1
    return acc.result()


# Cosine scoring of a canonical CSR corpus.

TAAT, DAAT = 0, 1


def row_norms(indptr, values, policy):
    return [l2_norm(values[indptr[d] : indptr[d + 1]], policy) for d in range(len(indptr) - 1)]


def cosine_scores(indptr, indices, values, q_indices, q_values, policy, algorithm):
    """Scores of one canonical query against every row of a canonical CSR matrix.

    A row's dot product is the policy sum of (row value * query value) over the terms both hold,
    in ascending term order, divided by the rounded product of the two norms. TAAT only reaches
    rows that store one of the query's terms (an explicit zero counts); every other row keeps
    +0.0, where DAAT divides +0.0 by the norm product, which differs only when a norm is NaN.
    """
    indptr = [int(x) for x in indptr]
    indices = [int(t) for t in indices]
    values = [float(v) for v in values]
    n_docs = len(indptr) - 1
    norms = row_norms(indptr, values, policy)
    q_norm = l2_norm(q_values, policy)
    out = [0.0] * n_docs
    if len(q_indices) == 0 or q_norm == 0.0:
        return out
    q_of = {int(t): float(v) for t, v in zip(q_indices, q_values)}
    for d in range(n_docs):
        if norms[d] == 0.0:
            continue
        lo, hi = indptr[d], indptr[d + 1]
        shared = [(t, v) for t, v in zip(indices[lo:hi], values[lo:hi]) if t in q_of]
        if algorithm == TAAT and not shared:
            continue
        s = policy_sum([v * q_of[t] for t, v in shared], policy)
        out[d] = s / (norms[d] * q_norm)
    return out
