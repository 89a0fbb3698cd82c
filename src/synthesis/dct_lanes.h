// The transform of synth.h (dct_rows_plain) four values at a time, with the
// very operations per value, so that its rows are those of the plain code.
// P supplies a vector type V of one or two groups of four lanes (two
// groups: two channels at once), the type C of its coefficients and its
// shuffles (shuf of two vectors, perm of one); the arithmetic is the vector types' own operators; the code is included
// into each vector path's part of synth_simd.cpp, where it compiles for
// that path's instructions. Not a header for any other file.
//
// The 32 values of a channel sit in v[0..7], values 4i .. 4i + 3 in v[i].
// A family keeping every F-th sample works on v[0 .. 8 / F - 1] only.

// A butterfly of SIZE / 4 vectors per block (SIZE 32, 16, 8): the block's
// upper half read and written reversed, its direction by block.
template <int SIZE, int F, class P>
[[gnu::always_inline]] inline void stage_blocks(typename P::V* v, const typename P::C* coeff) {
  constexpr int N = SIZE / 4;        // vectors per block
  constexpr int ACTIVE = 8 / F;      // vectors the family needs
#pragma GCC unroll 8
  for (int b = 0; b < (N > ACTIVE ? N : ACTIVE); b += N) {
    const bool reversed = (b / N) % 2 != 0;
#pragma GCC unroll 4
    for (int k = 0; k < N / 2; k++) {
      const typename P::V lo = v[b + k];
      const typename P::V hi = P::rev(v[b + N - 1 - k]);
      v[b + k] = lo + hi;
      if (N <= ACTIVE) {
        const typename P::V d = reversed ? hi - lo : lo - hi;
        v[b + N - 1 - k] = P::rev(d * P::coeffs(coeff + 4 * k));
      }
    }
  }
}

// Blocks of 4 (one vector each): lanes 0 and 1 the sums, 2 and 3 the
// differences of 1, 2 and 0, 3; an odd vector's block is reversed, its
// hi - lo times c computed as (lo - hi) times -c, which is exact.
template <int F, class P>
[[gnu::always_inline]] inline void stage_4(typename P::V* v, const typename P::C* coeff) {
  const typename P::V normal = P::set(0, 0, coeff[1], coeff[0]);
  const typename P::V turned = P::set(0, 0, -coeff[1], -coeff[0]);
#pragma GCC unroll 8
  for (int b = 0; b < 8 / F; b++) {
    const typename P::V r = P::rev(v[b]);
    const typename P::V m = (r - v[b]) * (b % 2 ? turned : normal);
    v[b] = P::template shuf<0, 1, 2, 3>(v[b] + r, m);
  }
}

// Blocks of 2: a normal and a reversed one per vector.
template <int F, class P>
[[gnu::always_inline]] inline void stage_2(typename P::V* v, const typename P::C* coeff) {
  const typename P::V c = P::set(0, coeff[0], 0, -coeff[0]);
#pragma GCC unroll 8
  for (int b = 0; b < 8 / F; b++) {
    const typename P::V sw = P::template perm<1, 0, 3, 2>(v[b]);
    const typename P::V t = P::template shuf<0, 2, 1, 3>(v[b] + sw, (sw - v[b]) * c);
    v[b] = P::template perm<0, 2, 1, 3>(t);
  }
}

// The partial sums of the last stage (recombine): lane 2 takes lane 3 in
// every vector; every odd vector, and the upper vector of each pair (2, 3)
// and (6, 7), adds lanes 2, 3, 1 of itself or of the lower one to lanes
// 0, 1, 2, all from the values before.
template <int F, class P>
[[gnu::always_inline]] inline void recombine_lanes(typename P::V* v) {
  constexpr int ACTIVE = 8 / F;
  const typename P::V lane2 = P::mask(0, 0, 1, 0);
  const typename P::V lanes012 = P::mask(1, 1, 1, 0);
#pragma GCC unroll 8
  for (int b = 0; b < ACTIVE; b++) v[b] = v[b] + P::band(P::template perm<3, 3, 3, 3>(v[b]), lane2);
  auto shifted = [&](typename P::V x) { return P::band(P::template perm<2, 3, 1, 1>(x), lanes012); };
#pragma GCC unroll 4
  for (int b = 1; b < ACTIVE; b += 2) v[b] = v[b] + shifted(v[b]);
#pragma GCC unroll 2
  for (int b = 2; b < ACTIVE; b += 4) {
    const typename P::V lo = v[b];
    v[b] = lo + v[b + 1];
    v[b + 1] = v[b + 1] + shifted(lo);
  }
}

// The stages and the partial sums of a channel group: v from the samples.
template <int F, class P>
[[gnu::always_inline]] inline void dct_stages(typename P::V* v, const typename P::C* const* coeff) {
  stage_blocks<32, F, P>(v, coeff[0]);
  stage_blocks<16, F, P>(v, coeff[1]);
  stage_blocks<8, F, P>(v, coeff[2]);
  stage_4<F, P>(v, coeff[3]);
  stage_2<F, P>(v, coeff[4]);
  recombine_lanes<F, P>(v);
}

// The rows of family F from the values (A_PICKS and B_PICKS of synth.h,
// gathered by shuffles): a[0 .. 16/F - 1], b[0 .. 16/F] (b[16/F + 1 ..
// 16/F + 3] spilled over). store(x, k) writes x at index k of the row.
template <int F, class P, class StoreA, class StoreB>
[[gnu::always_inline]] inline void dct_rows(const typename P::V* v, StoreA&& store_a, StoreB&& store_b) {
  using V = typename P::V;
  if constexpr (F == 4) {
    const V t = P::template shuf<1, 3, 1, 3>(v[0], v[1]);   // a1 a3 a5 a7
    store_a(P::template perm<0, 2, 1, 3>(t), 0);         // a1 a5 a3 a7
    const V u = P::template shuf<1, 2, 2, 0>(v[0], v[1]);   // a1 a2 a6 a4
    store_b(P::template perm<0, 2, 1, 3>(u), 0);         // a1 a6 a2 a4
    store_b(v[0], 4);                                       // a0
    return;
  }
  const V t1 = P::template shuf<1, 3, 1, 3>(v[0], v[2]);    // a1 a3 a9 a11
  const V t2 = P::template shuf<1, 3, 1, 3>(v[1], v[3]);    // a5 a7 a13 a15
  const V e = P::template shuf<0, 2, 0, 2>(t1, t2);         // a1 a9 a5 a13
  const V e2 = P::template shuf<1, 3, 1, 3>(t1, t2);        // a3 a11 a7 a15
  const V h1 = P::template shuf<1, 2, 0, 2>(v[0], v[3]);    // a1 a2 a12 a14
  const V h2 = P::template shuf<0, 2, 0, 2>(v[1], v[2]);    // a4 a6 a8 a10
  const V g = P::template shuf<0, 3, 1, 3>(h1, h2);         // a1 a14 a6 a10
  const V g2 = P::template shuf<1, 2, 0, 2>(h1, h2);        // a2 a12 a4 a8
  if constexpr (F == 2) {
    store_a(e, 0);
    store_a(e2, 4);
    store_b(g, 0);
    store_b(g2, 4);
    store_b(v[0], 8);
    return;
  }
  // The odd values: neighbours of the sequences a17 a25 a21 a29 a19 a27 a23
  // a31 (0) for a, a17 a30 a22 a26 a18 a28 a20 a24 a16 for b.
  const V u1 = P::template shuf<1, 3, 1, 3>(v[4], v[5]);    // a17 a19 a21 a23
  const V u2 = P::template shuf<1, 3, 1, 3>(v[6], v[7]);    // a25 a27 a29 a31
  const V w1 = P::template shuf<0, 2, 0, 2>(u1, u2);        // a17 a21 a25 a29
  const V w2 = P::template shuf<1, 3, 1, 3>(u1, u2);        // a19 a23 a27 a31
  const V s1 = P::template perm<0, 2, 1, 3>(w1);        // a17 a25 a21 a29
  const V s2 = P::template perm<0, 2, 1, 3>(w2);        // a19 a27 a23 a31
  const V s12 = P::template shuf<3, 3, 0, 0>(s1, s2);       // a29 a29 a19 a19
  const V o = s1 + P::template shuf<1, 2, 0, 2>(s1, s12);                           // y0 .. y3
  const V o2 = s2 + P::band(P::template perm<1, 2, 3, 3>(s2), P::mask(1, 1, 1, 0));  // y4 .. y7
  store_a(P::unpacklo(e, o), 0);
  store_a(P::unpackhi(e, o), 4);
  store_a(P::unpacklo(e2, o2), 8);
  store_a(P::unpackhi(e2, o2), 12);

  const V k1 = P::template shuf<1, 2, 2, 0>(v[4], v[7]);    // a17 a18 a30 a28
  const V k2 = P::template shuf<2, 0, 2, 0>(v[5], v[6]);    // a22 a20 a26 a24
  const V c1 = P::template shuf<0, 2, 0, 2>(k1, k2);        // a17 a30 a22 a26
  const V c2 = P::template shuf<1, 3, 1, 3>(k1, k2);        // a18 a28 a20 a24
  const V c12 = P::template shuf<3, 3, 0, 0>(c1, c2);       // a26 a26 a18 a18
  const V c2_16 = P::template shuf<3, 3, 0, 0>(c2, v[4]);   // a24 a24 a16 a16
  const V z = c1 + P::template shuf<1, 2, 0, 2>(c1, c12);     // z0 .. z3
  const V z2 = c2 + P::template shuf<1, 2, 0, 2>(c2, c2_16);  // z4 .. z7
  store_b(P::unpacklo(g, z), 0);
  store_b(P::unpackhi(g, z), 4);
  store_b(P::unpacklo(g2, z2), 8);
  store_b(P::unpackhi(g2, z2), 12);
  store_b(v[0], 16);
}

// One channel's slot into the rows a and b, with P's loads and stores.
template <int F, class P>
[[gnu::always_inline]] inline void transform_one(const float* in, float* a, float* b) {
  typename P::V v[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) v[i] = P::load(in + 4 * i);
  dct_stages<F, P>(v, pnts);
  dct_rows<F, P>(
      v, [a](typename P::V x, int k) { P::store(a + k, x); }, [b](typename P::V x, int k) { P::store(b + k, x); });
}
