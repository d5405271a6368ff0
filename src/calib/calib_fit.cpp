// Gauss-Newton over the parameters asked for, on residuals measured in half picture widths:
// a person clicks a target to within a pixel or two whatever the zoom, so a sighting at a
// narrow zoom pins its direction far tighter than one at a wide zoom, and weighs accordingly.
#include "calib/calib_fit.h"

#include <Eigen/Dense>
#include <glib.h>
#include <math.h>
#include <stdarg.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace
{

constexpr double DEG = M_PI / 180.0;
// Sightings whose reported fields of view differ by less than this (relatively) are one zoom.
constexpr double SAME_ZOOM = 0.005;
// A zoom's field of view needs sightings this far apart across its picture (half widths).
constexpr double MIN_ZOOM_SPREAD = 0.5;
// Pans closer than this count as one for the lean; and the widest stretch of the turn without
// any may be this wide at most.
constexpr double SAME_PAN_DEG = 10.0;
constexpr double MAX_PAN_GAP_DEG = 240.0;
// The scatter of a sighting, half picture widths: never taken below about a pixel of a
// 1920-pixel picture, and taken as about three while the sightings leave no residual to tell.
constexpr double SCATTER_FLOOR = 0.001;
constexpr double SCATTER_UNKNOWN = 0.003;
// What a model may look like: anything beyond is a target mistaken for another.
constexpr double MAX_LEAN_DEG = 10.0;
constexpr double MAX_TILT_OFFSET_DEG = 30.0;
constexpr int MAX_ITERATIONS = 50;
// Sightings that miss the fitted model by this much (half picture widths, about 20 pixels of a
// 1920-pixel picture) were not all of the target they name.
constexpr double MAX_SCATTER = 0.02;

// Degrees of direction per half picture width at the centre, at that field of view.
double per_half_width(double fov)
{
    return tan(fmax(1e-6, fmin(fov, 179.0)) * 0.5 * DEG) / DEG;
}

struct zoom_group {
    double reported; // mean of its sightings'
    std::vector<int> members;
    bool determined;
};

std::vector<zoom_group> zoom_groups(const calib_fit_input &in)
{
    std::vector<int> order(in.count);
    for (int i = 0; i < in.count; ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return in.sightings[a].head.fov < in.sightings[b].head.fov; });
    std::vector<zoom_group> groups;
    double first = 0.0;
    for (int i : order) {
        const double fov = in.sightings[i].head.fov;
        if (groups.empty() || fov > first * (1.0 + SAME_ZOOM) + 1e-9) {
            groups.push_back({0.0, {}, false});
            first = fov;
        }
        groups.back().members.push_back(i);
    }
    for (zoom_group &g : groups) {
        double sum = 0.0, low = 2.0, high = -2.0;
        for (int i : g.members) {
            sum += in.sightings[i].head.fov;
            low = std::min(low, in.sightings[i].x);
            high = std::max(high, in.sightings[i].x);
        }
        g.reported = sum / (double)g.members.size();
        g.determined = g.members.size() >= 2 && high - low >= MIN_ZOOM_SPREAD && g.reported > 0.0;
    }
    return groups;
}

// Whether the sightings with a known elevation lie at three pans or more, spread around.
bool pans_spread(const calib_fit_input &in)
{
    std::vector<double> pans;
    for (int i = 0; i < in.count; ++i)
        if (in.sightings[i].has_elevation)
            pans.push_back(calib_wrap_360(in.sightings[i].head.pan));
    std::sort(pans.begin(), pans.end());
    std::vector<double> distinct;
    for (double p : pans)
        if (distinct.empty() || p - distinct.back() >= SAME_PAN_DEG)
            distinct.push_back(p);
    if (distinct.size() > 1 && distinct.front() + 360.0 - distinct.back() < SAME_PAN_DEG)
        distinct.pop_back();
    if (distinct.size() < 3)
        return false;
    double gap = distinct.front() + 360.0 - distinct.back();
    for (size_t i = 1; i < distinct.size(); ++i)
        gap = std::max(gap, distinct[i] - distinct[i - 1]);
    return gap <= MAX_PAN_GAP_DEG;
}

int elevation_count(const calib_fit_input &in)
{
    int n = 0;
    for (int i = 0; i < in.count; ++i)
        n += in.sightings[i].has_elevation ? 1 : 0;
    return n;
}

double *param_slot(calib_params *p, int index)
{
    switch (index) {
    case CALIB_P_NORTH:
        return &p->north;
    case CALIB_P_LEAN_N:
        return &p->lean_n;
    case CALIB_P_LEAN_E:
        return &p->lean_e;
    case CALIB_P_TILT:
        return &p->tilt_offset;
    default:
        return &p->zooms[index - CALIB_P_ZOOM0].actual;
    }
}

// The weighted residuals of every sighting: bearing (as an angle across the sky) and, where
// known, elevation, in half picture widths.
Eigen::VectorXd residuals(const calib_fit_input &in, const calib_params &p)
{
    std::vector<double> out;
    for (int i = 0; i < in.count; ++i) {
        const calib_sighting &s = in.sightings[i];
        const calib_residual r = calib_residual_of(p, s);
        const double scale = per_half_width(calib_actual_fov(&p, s.head.fov));
        const double across = s.has_elevation ? cos(s.elevation * DEG) : 1.0;
        out.push_back(r.bearing * across / scale);
        if (r.has_elevation)
            out.push_back(r.elevation / scale);
    }
    return Eigen::Map<Eigen::VectorXd>(out.data(), (Eigen::Index)out.size());
}

Eigen::MatrixXd jacobian(const calib_fit_input &in, const calib_params &p,
                         const std::vector<int> &unknowns, Eigen::Index rows)
{
    Eigen::MatrixXd j(rows, (Eigen::Index)unknowns.size());
    for (size_t k = 0; k < unknowns.size(); ++k) {
        const double step = 1e-6;
        calib_params plus = p, minus = p;
        *param_slot(&plus, unknowns[k]) += step;
        *param_slot(&minus, unknowns[k]) -= step;
        j.col((Eigen::Index)k) = (residuals(in, plus) - residuals(in, minus)) / (2.0 * step);
    }
    return j;
}

const char *part_name(int index)
{
    switch (index) {
    case CALIB_P_NORTH:
        return "north";
    case CALIB_P_LEAN_N:
    case CALIB_P_LEAN_E:
        return "the lean of the pan axis";
    case CALIB_P_TILT:
        return "the tilt's zero";
    default:
        return "the field of view";
    }
}

bool refuse(char *why, size_t size, const char *format, ...) G_GNUC_PRINTF(3, 4);
bool refuse(char *why, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_vsnprintf(why, size, format, args);
    va_end(args);
    return false;
}

} // namespace

calib_residual calib_residual_of(const calib_params &params, const calib_sighting &s)
{
    double bearing = 0.0, elevation = 0.0;
    calib_bearing_at(params, s.head, s.aspect, s.x, s.y, &bearing, &elevation);
    calib_residual r;
    r.bearing = calib_wrap_180(bearing - s.bearing);
    r.has_elevation = s.has_elevation;
    r.elevation = s.has_elevation ? elevation - s.elevation : 0.0;
    return r;
}

bool calib_fit(const calib_fit_input &in, calib_model *out, char *why, size_t why_size)
{
    if (in.count <= 0)
        return refuse(why, why_size, "There are no sightings to calibrate on.");

    std::vector<zoom_group> groups = zoom_groups(in);
    int determined_zooms = 0;
    for (const zoom_group &g : groups)
        determined_zooms += g.determined ? 1 : 0;
    const bool level_ok = pans_spread(in);
    const int elevations = elevation_count(in);

    unsigned parts = in.parts;
    if (!in.parts_given) {
        parts = CALIB_FIT_NORTH;
        if (determined_zooms > 0)
            parts |= CALIB_FIT_FOV;
        if (level_ok)
            parts |= CALIB_FIT_LEVEL;
        if (elevations > 0)
            parts |= CALIB_FIT_TILT;
    }
    if (!(parts & CALIB_FIT_NORTH) && !in.north_valid)
        return refuse(why, why_size,
                      "North is not set: fit it together with the rest, or set it first.");
    if ((parts & CALIB_FIT_FOV) && determined_zooms == 0)
        return refuse(why, why_size,
                      "The field of view at a zoom needs two sightings or more in that picture, "
                      "a quarter of its width apart or more; no zoom has them.");
    if ((parts & CALIB_FIT_FOV) && determined_zooms > CALIB_MAX_ZOOMS)
        return refuse(why, why_size,
                      "The field of view can be fitted at %d zooms at most; the sightings "
                      "span %d.",
                      CALIB_MAX_ZOOMS, determined_zooms);
    if ((parts & CALIB_FIT_LEVEL) && !level_ok)
        return refuse(why, why_size,
                      "The lean of the pan axis needs sightings with a known elevation (the sun, "
                      "or a bearing with an elevation) at three pans or more, spread around the "
                      "turn.");
    if ((parts & CALIB_FIT_TILT) && elevations == 0)
        return refuse(why, why_size,
                      "The tilt's zero needs a sighting with a known elevation (the sun, or a "
                      "bearing with an elevation).");

    // The start, and what is not fitted: the model in force, the north as set.
    const calib_model *current = in.current && in.current->valid ? in.current : nullptr;
    calib_params p = {};
    if (current)
        p = current->params;
    if (in.north_valid) {
        p.north = in.north;
    } else {
        // The first sighting's own north, on the head's values.
        const calib_sighting &s = in.sightings[0];
        double bearing = 0.0, elevation = 0.0;
        calib_params plain = {};
        calib_bearing_at(plain, s.head, s.aspect, s.x, s.y, &bearing, &elevation);
        p.north = calib_wrap_180(bearing - s.bearing);
    }
    if (!(parts & CALIB_FIT_LEVEL) && !(current && current->lean_fitted))
        p.lean_n = p.lean_e = 0.0;
    if (!(parts & CALIB_FIT_TILT) && !(current && current->tilt_fitted))
        p.tilt_offset = 0.0;
    if (parts & CALIB_FIT_FOV) {
        calib_params table = {};
        for (const zoom_group &g : groups) {
            if (!g.determined)
                continue;
            table.zooms[table.zoom_count].reported = g.reported;
            table.zooms[table.zoom_count].actual =
                calib_actual_fov(current ? &p : nullptr, g.reported);
            ++table.zoom_count;
        }
        p.zoom_count = table.zoom_count;
        memcpy(p.zooms, table.zooms, sizeof p.zooms);
    }

    std::vector<int> unknowns;
    if (parts & CALIB_FIT_NORTH)
        unknowns.push_back(CALIB_P_NORTH);
    if (parts & CALIB_FIT_LEVEL) {
        unknowns.push_back(CALIB_P_LEAN_N);
        unknowns.push_back(CALIB_P_LEAN_E);
    }
    if (parts & CALIB_FIT_TILT)
        unknowns.push_back(CALIB_P_TILT);
    if (parts & CALIB_FIT_FOV)
        for (int k = 0; k < p.zoom_count; ++k)
            unknowns.push_back(CALIB_P_ZOOM0 + k);
    const Eigen::Index n = (Eigen::Index)unknowns.size();

    Eigen::VectorXd r = residuals(in, p);
    const Eigen::Index m = r.size();
    if (m < n)
        return refuse(why, why_size,
                      "%d sightings give %d equations for the %d unknowns asked for; take more "
                      "sightings.",
                      in.count, (int)m, (int)n);

    Eigen::MatrixXd j;
    for (int iteration = 0; iteration < MAX_ITERATIONS; ++iteration) {
        j = jacobian(in, p, unknowns, m);
        Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(j);
        qr.setThreshold(1e-10);
        if (qr.rank() < n) {
            // The column the factorisation set aside last is the one the others explain.
            const int lost = unknowns[(size_t)qr.colsPermutation().indices()(n - 1)];
            return refuse(why, why_size,
                          "The sightings cannot tell %s apart from the rest; take sightings at "
                          "more pans, zooms or points of the picture.",
                          part_name(lost));
        }
        const Eigen::VectorXd step = qr.solve(-r);
        // Halve a step that makes things worse: far from the answer the model bends.
        double scale = 1.0;
        calib_params next = p;
        Eigen::VectorXd next_r = r;
        for (int halving = 0; halving < 20; ++halving) {
            next = p;
            for (Eigen::Index k = 0; k < n; ++k)
                *param_slot(&next, unknowns[(size_t)k]) += scale * step(k);
            next_r = residuals(in, next);
            if (next_r.squaredNorm() <= r.squaredNorm() * (1.0 + 1e-12))
                break;
            scale *= 0.5;
        }
        p = next;
        r = next_r;
        if (scale * step.cwiseAbs().maxCoeff() < 1e-10)
            break;
    }
    j = jacobian(in, p, unknowns, m);

    // The sanity of what came out: a target mistaken for another pulls the model apart.
    for (int k = 0; k < p.zoom_count; ++k)
        if (!(p.zooms[k].actual > 0.0 && p.zooms[k].actual < 180.0))
            return refuse(why, why_size,
                          "The fit puts the field of view at the zoom of %g degrees at %g "
                          "degrees; a sighting's target must be another than the one seen.",
                          p.zooms[k].reported, p.zooms[k].actual);
    if (hypot(p.lean_n, p.lean_e) > MAX_LEAN_DEG || fabs(p.tilt_offset) > MAX_TILT_OFFSET_DEG)
        return refuse(why, why_size,
                      "The fit leans the pan axis by %g degrees with the tilt's zero %g degrees "
                      "off; a sighting's target must be another than the one seen.",
                      hypot(p.lean_n, p.lean_e), p.tilt_offset);

    const Eigen::Index dof = m - n;
    double scatter = dof > 0 ? sqrt(r.squaredNorm() / (double)dof) : SCATTER_UNKNOWN;
    if (scatter > MAX_SCATTER)
        return refuse(why, why_size,
                      "The sightings disagree by about %.0f %% of the picture's width: the target "
                      "of one of them must be another than the one seen.",
                      scatter * 50.0);
    scatter = fmax(scatter, SCATTER_FLOOR);
    const Eigen::MatrixXd information = j.transpose() * j;
    const Eigen::MatrixXd cov =
        scatter * scatter * information.ldlt().solve(Eigen::MatrixXd::Identity(n, n));

    calib_model model = {};
    model.valid = true;
    model.params = p;
    model.params.north = calib_wrap_180(p.north);
    for (Eigen::Index a = 0; a < n; ++a)
        for (Eigen::Index b = 0; b < n; ++b)
            model.covariance[unknowns[(size_t)a]][unknowns[(size_t)b]] = cov(a, b);
    model.north_fitted = (parts & CALIB_FIT_NORTH) != 0;
    model.lean_fitted = (parts & CALIB_FIT_LEVEL) != 0;
    model.tilt_fitted = (parts & CALIB_FIT_TILT) != 0;
    // What was not fitted keeps what the model in force knew of it.
    auto carry = [&](int first, int count) {
        for (int a = first; a < first + count; ++a)
            for (int b = first; b < first + count; ++b)
                model.covariance[a][b] = current->covariance[a][b];
    };
    if (current && !model.north_fitted && current->north_fitted &&
        current->params.north == in.north) {
        model.north_fitted = true;
        carry(CALIB_P_NORTH, 1);
    }
    if (current && !model.lean_fitted && current->lean_fitted) {
        model.lean_fitted = true;
        carry(CALIB_P_LEAN_N, 2);
    }
    if (current && !model.tilt_fitted && current->tilt_fitted) {
        model.tilt_fitted = true;
        carry(CALIB_P_TILT, 1);
    }
    if (current && !(parts & CALIB_FIT_FOV))
        carry(CALIB_P_ZOOM0, p.zoom_count);
    model.scatter = scatter;
    double sum = 0.0;
    int terms = 0;
    for (int i = 0; i < in.count; ++i) {
        const calib_residual res = calib_residual_of(model.params, in.sightings[i]);
        sum += res.bearing * res.bearing;
        ++terms;
        if (res.has_elevation) {
            sum += res.elevation * res.elevation;
            ++terms;
        }
    }
    model.rms = sqrt(sum / terms);
    model.sighting_count = in.count;
    *out = model;
    return true;
}
