// Constant tables of the special functions, shared by their sources and their tests.
//
// Every double is the one nearest to the decimal written, except the entries built from float
// literals: those are single-precision values widened to double, kept so on purpose (the
// incomplete gamma function's tolerances and reciprocal-gamma series were tuned as such).
#pragma once

#include <array>

namespace special::detail {

// ---- Normal distribution (Cody, Math. Comp. 1969), entry i = coefficient of the i-th power ----

// erf(v) = v P1(v^2) / Q1(v^2) on [0, 0.5).
inline constexpr std::array<double, 4> erf_p1{242.66795523053176, 21.979261618294153,
                                              6.996383488619135, -0.035609843701815386};
inline constexpr std::array<double, 4> erf_q1{215.0588758698612, 91.1649054045149,
                                              15.082797630407788, 1.0};
// erfc(v) = exp(-v^2) P2(v) / Q2(v) on [0.5, 4).
inline constexpr std::array<double, 8> erfc_p2{300.4592610201616,  451.9189537118729,
                                               339.3208167343437,  152.9892850469404,
                                               43.162227222056735, 7.2117582508830935,
                                               0.564195517478974,  -1.368648573827167e-07};
inline constexpr std::array<double, 8> erfc_q2{300.4592609569833,  790.9509253278981,
                                               931.3540948506096,  638.9802644656312,
                                               277.58544474398764, 77.00015293522948,
                                               12.782727319629423, 1.0};
// erfc(v) = exp(-v^2) (y P3(y) / Q3(y) + 1/sqrt(pi)) / v, y = 1/v^2, on [4, inf).
inline constexpr std::array<double, 5> erfc_p3{-0.002996107077035422, -0.04947309106232507,
                                               -0.22695659353968692, -0.2786613086096478,
                                               -0.02231924597341847};
inline constexpr std::array<double, 5> erfc_q3{0.010620923052846792, 0.19130892610782985,
                                               1.051675107067932, 1.9873320181713525, 1.0};

// 1/sqrt(2) as written to 16 digits: one ulp below the nearest double.
inline constexpr double inv_sqrt2 = 0.7071067811865475;
// 1/sqrt(pi).
inline constexpr double inv_sqrt_pi = 0.5641895835477563;
// sqrt(2 pi) as written: one ulp above the nearest double.
inline constexpr double sqrt_2pi = 2.5066282746310007;

// First estimate of the normal quantile (rational function of t = sqrt(-2 ln q)).
inline constexpr double quantile_a0 = 1637.72;
inline constexpr double quantile_a1 = 494.877;
inline constexpr double quantile_a2 = 7.47395;
inline constexpr double quantile_b0 = 659.935;
inline constexpr double quantile_b1 = 908.401;
inline constexpr double quantile_b2 = 117.9407;
inline constexpr double one_third = 0.3333333333333333;

// ---- Incomplete gamma function ratio ----

// 1/Gamma(1 + a) = 1 + a (c[1] + c[2] a + ... + c[14] a^13), 7 decimals, single precision.
// Index 0 is unused so that the indices read as in the series.
inline constexpr std::array<double, 15> gamdis_c{
    0.0,
    static_cast<double>(0.5772157f),
    static_cast<double>(-0.6558781f),
    static_cast<double>(-0.0420026f),
    static_cast<double>(0.1665386f),
    static_cast<double>(-0.0421977f),
    static_cast<double>(-0.0096220f),
    static_cast<double>(0.0072189f),
    static_cast<double>(-0.0011652f),
    static_cast<double>(-0.0002152f),
    static_cast<double>(0.0001281f),
    static_cast<double>(-0.0000201f),
    static_cast<double>(-0.0000013f),
    static_cast<double>(0.0000011f),
    static_cast<double>(-0.0000002f)};
// ln(1/2) in single precision: switch point of the series for x < 0.25.
inline constexpr double gamdis_ln_half = static_cast<double>(-0.6931472f);
// Relative tolerances of the series and continued fraction (e1) and of the Taylor series (e2).
inline constexpr double gamdis_e1 = static_cast<double>(1e-5f);
inline constexpr double gamdis_e2 = static_cast<double>(5e-7f);
// Last index of every summation loop.
inline constexpr int gamdis_max_terms = 300;

// ---- ln Gamma: rational approximations, entry 1 = coefficient of t^6, entry 7 = constant ----
// Index 0 is unused.

inline constexpr std::array<double, 8> alogam_p1{0.0,
                                                 3.842873656745991,
                                                 52.70689375300983,
                                                 55.58404572351531,
                                                 -215.135135737257,
                                                 -245.8726172229242,
                                                 -57.50089360304123,
                                                 -2.335909894951284};
inline constexpr std::array<double, 8> alogam_q1{0.0,
                                                 1.0,
                                                 33.73304790707074,
                                                 193.8778403437713,
                                                 308.8295497342428,
                                                 150.0683906489095,
                                                 20.10685134433395,
                                                 0.4571742028250299};
inline constexpr std::array<double, 8> alogam_p2{0.0,
                                                 4.874020139683863,
                                                 248.84525168574075,
                                                 2179.7366058895914,
                                                 3797.5124011525118,
                                                 -1977.8070769841645,
                                                 -3692.9834005591283,
                                                 -560.1777353780387};
inline constexpr std::array<double, 8> alogam_q2{0.0,
                                                 1.0,
                                                 95.09991741820893,
                                                 1561.2045277928635,
                                                 7234.008792894807,
                                                 10459.576594058959,
                                                 4169.941515320023,
                                                 276.785836238041};
inline constexpr std::array<double, 8> alogam_p3{0.0,
                                                 -6880.624009459425,
                                                 -430699.6981957098,
                                                 -4750459.465343956,
                                                 -2942344.593032234,
                                                 36321804.93154257,
                                                 -3356778.281454576,
                                                 -24804369.48828593};
inline constexpr std::array<double, 8> alogam_q3{0.0,
                                                 1.0,
                                                 -1421.682983965146,
                                                 -155528.9028085353,
                                                 -3415251.710801107,
                                                 -20969623.25580444,
                                                 -34544175.09334395,
                                                 -9160558.286371317};
// Stirling tail for x > 12; c[4] = ln sqrt(2 pi), c[1]/c[5] = 1/12. Index 0 is unused.
inline constexpr std::array<double, 6> alogam_c{0.0,
                                                0.11224921356561,
                                                0.079591692961204,
                                                -0.001708779461102,
                                                0.91893853320467,
                                                1.3469905627879};

// ---- Gamma: Chebyshev series on [3, 4] in h = 2u - 7, index i = coefficient of T_i ----

inline constexpr std::array<double, 16> gamma_c{
    3.6573877250833826, 1.9575434566612682, 0.3382971138261604, 0.04208951276557549,
    0.00428765048212909, 0.00036521216929462, 2.740064222642e-05, 1.81240233365e-06,
    1.0965775866e-07,   5.98718405e-09,      3.0769081e-10,      1.431793e-11,
    6.5109e-13,         2.596e-14,           1.11e-15,           4e-17};

}  // namespace special::detail
