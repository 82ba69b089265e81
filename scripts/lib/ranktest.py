"""The two-sided Mann-Whitney U test, for two samples of run times.

Without ties the p-value is exact: the share of the C(n1 + n2, n1) equally likely orderings of
the pooled runs whose U is at least as far from its mean as the one seen. With ties (whole-
millisecond times repeat) it is the normal approximation with the tie-corrected variance and a
continuity correction of 0.5. Both are the p-values SciPy's `mannwhitneyu(x, y,
alternative="two-sided")` gives with `method="exact"` and `method="asymptotic"`; they are written
here so that the scripts need nothing beyond Python's standard library. Python 3.9."""
import math
from fractions import Fraction

# Exact p-values are counted for samples up to this size together: the count costs about
# n1 * n1 * n2 steps.
EXACT_LIMIT = 200


def ranks(values):
    """1-based ranks of the values, ties given the mean of the ranks they span."""
    order = sorted(range(len(values)), key=lambda i: values[i])
    result = [0.0] * len(values)
    start = 0
    while start < len(order):
        end = start
        while end + 1 < len(order) and values[order[end + 1]] == values[order[start]]:
            end += 1
        for k in range(start, end + 1):
            result[order[k]] = (start + end) / 2 + 1
        start = end + 1
    return result


def u_counts(n1, n2):
    """How many of the C(n1 + n2, n1) orderings give U = 0, 1, ..., n1 * n2: the coefficients of
    the Gaussian binomial [n1 + n2 choose n1] = prod_{i=1..n1} (1 - q^(n2 + i)) / (1 - q^i)."""
    counts = [1] + [0] * (n1 * n2)
    for i in range(1, n1 + 1):
        for k in range(len(counts) - 1, n2 + i - 1, -1):  # times (1 - q^(n2 + i))
            counts[k] -= counts[k - n2 - i]
        for k in range(i, len(counts)):  # divided by (1 - q^i)
            counts[k] += counts[k - i]
    return counts


def mann_whitney(x, y):
    """(U of x, two-sided p-value, "exact" or "normal") of the samples x and y."""
    n1, n2 = len(x), len(y)
    if not n1 or not n2:
        raise ValueError("both samples need at least one value")
    pooled = list(x) + list(y)
    rank = ranks(pooled)
    u1 = sum(rank[:n1]) - n1 * (n1 + 1) / 2
    u = max(u1, n1 * n2 - u1)
    tied = [pooled.count(value) for value in set(pooled)]
    if max(tied) == 1 and n1 + n2 <= EXACT_LIMIT:
        counts = u_counts(n1, n2)
        tail = Fraction(sum(counts[int(u):]), math.comb(n1 + n2, n1))
        return u1, float(min(1, 2 * tail)), "exact"
    n = n1 + n2
    tie_term = sum(t ** 3 - t for t in tied)
    variance = n1 * n2 / 12 * ((n + 1) - tie_term / (n * (n - 1)))
    if variance <= 0:  # every run the same value: nothing tells the samples apart
        return u1, 1.0, "normal"
    z = (u - n1 * n2 / 2 - 0.5) / math.sqrt(variance)
    return u1, min(1.0, math.erfc(z / math.sqrt(2))), "normal"


def smallest_p(n1, n2):
    """The smallest two-sided p-value any samples of these sizes can give: every run of one
    beyond every run of the other, without ties (ties only make the orderings coarser)."""
    return min(1.0, 2 / math.comb(n1 + n2, n1))


def runs_needed(alpha):
    """The fewest runs in each of two samples that can give a p-value below alpha."""
    n = 1
    while smallest_p(n, n) >= alpha:
        n += 1
    return n
