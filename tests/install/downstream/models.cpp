// Uses the installed model layer without Eigen or Boost on the include path: a model read from
// its notation, its transition probabilities and rate categories, and a prior read from its text.
// Exits 0 when the rows of P(0.1) sum to 1, the four rates average 1 and the prior reads back.

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "priors/PriorParser.h"
#include "substitution/ModelNotation.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"

int main() {
    std::string message;
    const std::optional<ModelNotation> notation = ModelNotation::parse("HKY{4}+FQ+G4{0.5}", message);
    if (!notation) {
        std::printf("%s\n", message.c_str());
        return 1;
    }
    std::vector<double> values;
    for (const ModelNotation::Parameter& p : notation->parameters()) values.push_back(p.value);
    double r[6], pi[4], p[16];
    notation->modelInputs(values.data(), r, pi);
    SubstitutionModel model(notation->family());
    const bool set = model.setParameters(r, pi);
    model.transitionProbabilities(0.1, p);
    double worst = 0.0;
    for (int i = 0; i < 4; ++i)
        worst = std::fmax(worst, std::fabs(p[4 * i] + p[4 * i + 1] + p[4 * i + 2] + p[4 * i + 3] - 1.0));
    SiteModel sites;
    sites.setParameters(notation->gammaCategories(), 0.5, 0.0);
    double mean = 0.0;
    for (int k = 0; k < sites.categoryCount(); ++k) mean += sites.weights()[k] * sites.rates()[k];
    const PriorParser::Result prior = PriorParser::parse("kappa=lognormal(1,1.25)", {{"kappa", 1}});
    const bool read = prior.assignment && prior.assignment->distribution.text() == "lognormal(1,1.25)";
    std::printf("model %d, rows %g, mean rate %.15g, prior %d\n", set, worst, mean, read);
    return set && worst < 1e-15 && std::fabs(mean - 1.0) < 1e-14 && read ? 0 : 1;
}
