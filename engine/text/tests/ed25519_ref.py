"""Ed25519 written from RFC 8032 in plain Python, with the strict checks (canonical S,
canonical point encodings, no small-order R or A, cofactorless equation). It is the oracle
the signature tests compare with; it shares no code with the library under test."""
import hashlib

p = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, p - 2, p) % p
SQRT_M1 = pow(2, (p - 1) // 4, p)
IDENTITY = (0, 1, 1, 0)


def inv(x):
    return pow(x, p - 2, p)


def add(P, Q):
    A = (P[1] - P[0]) * (Q[1] - Q[0]) % p
    B = (P[1] + P[0]) * (Q[1] + Q[0]) % p
    C = 2 * P[3] * Q[3] * d % p
    D = 2 * P[2] * Q[2] % p
    E, F, G, H = B - A, D - C, D + C, B + A
    return (E * F % p, G * H % p, F * G % p, E * H % p)


def mul(s, P):
    Q = IDENTITY
    while s > 0:
        if s & 1:
            Q = add(Q, P)
        P = add(P, P)
        s >>= 1
    return Q


def equal(P, Q):
    return (P[0] * Q[2] - Q[0] * P[2]) % p == 0 and (P[1] * Q[2] - Q[1] * P[2]) % p == 0


def recover_x(y, sign):
    if y >= p:
        return None
    x2 = (y * y - 1) * inv(d * y * y + 1) % p
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (p + 3) // 8, p)
    if (x * x - x2) % p != 0:
        x = x * SQRT_M1 % p
    if (x * x - x2) % p != 0:
        return None
    if (x & 1) != sign:
        x = p - x
    return x


GY = 4 * inv(5) % p
GX = recover_x(GY, 0)
G = (GX, GY, 1, GX * GY % p)


def compress(P):
    zi = inv(P[2])
    x, y = P[0] * zi % p, P[1] * zi % p
    return int.to_bytes(y | ((x & 1) << 255), 32, "little")


def decompress(s):
    y = int.from_bytes(s, "little")
    sign = y >> 255
    y &= (1 << 255) - 1
    x = recover_x(y, sign)
    if x is None:
        return None
    return (x, y, 1, x * y % p)


def hash_mod_l(data):
    return int.from_bytes(hashlib.sha512(data).digest(), "little") % L


def expand(secret):
    h = hashlib.sha512(secret).digest()
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    return a, h[32:]


def public_key(secret):
    return compress(mul(expand(secret)[0], G))


def sign(secret, message):
    a, prefix = expand(secret)
    A = compress(mul(a, G))
    r = hash_mod_l(prefix + message)
    R = compress(mul(r, G))
    s = (r + hash_mod_l(R + A + message) * a) % L
    return R + int.to_bytes(s, 32, "little")


def small_order(P):
    return equal(mul(8, P), IDENTITY)


def verify_strict(public, message, signature):
    A = decompress(public)
    R = decompress(signature[:32])
    if A is None or R is None:
        return False
    s = int.from_bytes(signature[32:], "little")
    if s >= L or small_order(A) or small_order(R):
        return False
    h = hash_mod_l(signature[:32] + public + message)
    return equal(mul(s, G), add(R, mul(h, A)))


def small_order_encodings():
    """Every encoding of the eight points of small order, the non-canonical ones included."""
    y = 2
    while True:
        P = decompress(int.to_bytes(y, 32, "little"))
        y += 1
        if P is None:
            continue
        T = mul(L, P)
        if not equal(mul(4, T), IDENTITY):
            break
    points = [mul(k, T) for k in range(8)]
    encodings = set()
    for P in points:
        c = compress(P)
        encodings.add(c)
        yv = int.from_bytes(c, "little") & ((1 << 255) - 1)
        sign = int.from_bytes(c, "little") >> 255
        for extra_sign in (sign, 1 - sign):
            encodings.add(int.to_bytes(yv | (extra_sign << 255), 32, "little"))
            if yv + p < 2**255:
                encodings.add(int.to_bytes((yv + p) | (extra_sign << 255), 32, "little"))
    return sorted(encodings)
