#!/usr/bin/python3
"""Writes a BEAST 2.7 XML for a dated analysis of a PHYLIP alignment under node calibrations and
monophyly constraints, the model quorvanta-mcmc samples with

  --calibration "NAME=TAXON,...:lognormal(MEANLOG,SDLOG,offset=O)"
  --calibration "NAME=TAXON,...:exponential(MEAN,offset=O)"
  --constraint  "NAME=TAXON,..."
  [--tree-prior birth-death --sampling-proportion RHO] [--model HKY+G4 --gamma-rates median]

given here with the same strings (ALL for every taxon). Each becomes an MRCAPrior with
monophyletic="true": a lognormal as a LogNormalDistributionModel (M the mean of the log, S its
sd, meanInRealSpace="false"), an exponential as an Exponential of that mean, both with the
offset; a constraint has no distribution. Every clade's age is logged as mrca.age(NAME).

Model: Jukes-Cantor (or, with --hky-g4, HKY with four Gamma categories at BEAST's median rates,
kappa ~ LogNormal(1, 1.25), gammaShape ~ Exponential(mean 1), frequencies ~ Dirichlet(1, 1, 1, 1),
as validation/beast/beast_xml.py writes them), a strict clock fixed at 1, and a tree prior:

  yule         YuleModel (conditionalOnRoot false), birthRate ~ Exponential(mean 1)
  birth-death  BirthDeathGernhard08Model (type unscaled, conditionalOnRoot false),
               birthDiffRate ~ Exponential(mean 1), relativeDeathRate ~ Uniform(0, 1),
               sampleProbability fixed at RHO

The chain starts from START_NEWICK (tip names as in the alignment), which must hold every clade
and every calibration's support. Operators (--operators):

  classic  BEAST's classic set, as validation/beast/calibration_xml.py: BactrianScaleOperator of
           the tree and of its root, Uniform, SubtreeSlide, narrow and wide Exchange,
           WilsonBalding, scale moves of the rates and a random walk on the turnover
  beauti   the set BEAUti 2.7 gives a Yule tree with its weights, as beast_xml.py writes it
           (the two EpochFlexOperators, TreeStretchOperator, root scaler, Uniform,
           SubtreeSlide, narrow and wide Exchange, WilsonBalding, the birth rate's scaler)

with kappa, the shape and the frequencies moved at weight 3 each under --hky-g4.

  calibration_data_xml.py ALIGNMENT.phy OUT.xml PREFIX CHAIN_LENGTH LOG_EVERY START_NEWICK
      yule|birth-death [--rho RHO] [--hky-g4] [--operators classic|beauti] [--trees-every K]
      [--calibration STRING]... [--constraint STRING]... [--calibrations FILE]

--calibrations reads one calibration a line (quorvanta-mcmc's --calibrations file; # comments).
"""
import os
import re
import sys
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from beast_xml import read_phylip  # noqa: E402
from beast_classes import mapped  # noqa: E402
from tree_prior_xml import tree_prior_parts  # noqa: E402


def parse_clade(text, taxa, dated):
    """(name, members, distribution XML or "") of NAME=TAXA[:DISTRIBUTION]."""
    name, rest = text.split("=", 1)
    if dated:
        members, dist = rest.split(":", 1)
    else:
        members, dist = rest, ""
    members = taxa if members.strip() == "ALL" else [m.strip() for m in members.split(",")]
    unknown = [m for m in members if m not in taxa]
    if unknown:
        sys.exit(f"{name}: no taxon {unknown[0]} in the alignment")
    if not dist:
        return name, members, ""
    m = re.fullmatch(r"\s*(lognormal|exponential)\((.*)\)\s*", dist)
    if not m:
        sys.exit(f"{name}: only offset lognormal and exponential densities, not {dist}")
    args, offset = [], 0.0
    for a in m.group(2).split(","):
        if a.strip().startswith("offset="):
            offset = float(a.split("=", 1)[1])
        else:
            args.append(float(a))
    if m.group(1) == "lognormal":
        meanlog, sdlog = args
        xml = f"""
          <distr class="LogNormalDistributionModel" offset="{offset!r}" meanInRealSpace="false">
            <parameter name="M" estimate="false" value="{meanlog!r}"/>
            <parameter name="S" estimate="false" value="{sdlog!r}"/>
          </distr>"""
    else:
        (mean,) = args
        xml = f"""
          <distr class="Exponential" offset="{offset!r}">
            <parameter name="mean" estimate="false" value="{mean!r}"/>
          </distr>"""
    return name, members, xml


def option_values(argv, flag):
    return [argv[i + 1] for i, a in enumerate(argv) if a == flag]


def main():
    phy, out, prefix, length, every, newick, tree_prior = sys.argv[1:8]
    opts = sys.argv[8:]
    if tree_prior not in ("yule", "birth-death"):
        sys.exit(f"unknown tree prior {tree_prior}")
    rho = (option_values(opts, "--rho") or ["1.0"])[0]
    hky = "--hky-g4" in opts
    operators = (option_values(opts, "--operators") or ["classic"])[0]
    if operators not in ("classic", "beauti"):
        sys.exit(f"unknown operator set {operators}")
    trees_every = (option_values(opts, "--trees-every") or [every])[0]
    rows = read_phylip(phy)
    names = [n for n, _ in rows]
    calibrations = option_values(opts, "--calibration")
    for path in option_values(opts, "--calibrations"):
        calibrations += [l.strip() for l in open(path) if l.strip() and not l.startswith("#")]
    clades = [parse_clade(c, names, True) for c in calibrations]
    clades += [parse_clade(c, names, False) for c in option_values(opts, "--constraint")]

    taxa = "\n".join(f'  <taxon id={quoteattr(t)} class="Taxon"/>' for t in names)
    seqs = "\n".join(
        f'    <sequence class="Sequence" id="seq_{n}" taxon={quoteattr(n)} totalcount="4" value="{d}"/>'
        for n, d in rows
    )
    clade_sets = "\n".join(
        f'  <taxonset id="{name}" class="TaxonSet">'
        + "".join(f"<taxon idref={quoteattr(t)}/>" for t in members)
        + "</taxonset>"
        for name, members, _ in clades
    )
    mrca_priors = "\n".join(
        f'        <distribution class="MRCAPrior" id="{name}.prior" tree="@Tree" taxonset="@{name}" monophyletic="true">{distr}\n        </distribution>'
        if distr
        else f'        <distribution class="MRCAPrior" id="{name}.prior" tree="@Tree" taxonset="@{name}" monophyletic="true"/>'
        for name, _, distr in clades
    )
    mrca_logs = "\n".join(f'      <log idref="{name}.prior"/>' for name, _, _ in clades)

    state, prior, rate_ops, rate_logs = tree_prior_parts(tree_prior, rho)

    if hky:
        state += """
      <parameter id="kappa" name="stateNode" lower="0.0" value="2.0"/>
      <parameter id="gammaShape" name="stateNode" lower="0.0" value="1.0"/>
      <parameter id="freqParameter" name="stateNode" dimension="4" lower="0.0" upper="1.0" value="0.25"/>"""
        prior += """
        <distribution class="Prior" id="kappaPrior" x="@kappa">
          <distr class="LogNormalDistributionModel" M="1.0" S="1.25"/>
        </distribution>
        <distribution class="Prior" id="gammaShapePrior" x="@gammaShape">
          <distr class="Exponential"><parameter name="mean" estimate="false" value="1.0"/></distr>
        </distribution>
        <distribution class="Prior" id="frequenciesPrior" x="@freqParameter">
          <distr class="Dirichlet"><parameter name="alpha" estimate="false" value="1.0 1.0 1.0 1.0"/></distr>
        </distribution>"""
        site_model = """<siteModel class="SiteModel" id="SiteModel" gammaCategoryCount="4" shape="@gammaShape">
            <parameter name="mutationRate" estimate="false" value="1.0"/>
            <parameter name="proportionInvariant" estimate="false" lower="0.0" upper="1.0" value="0.0"/>
            <substModel class="HKY" id="HKY" kappa="@kappa">
              <frequencies class="Frequencies" id="frequencies" frequencies="@freqParameter"/>
            </substModel>
          </siteModel>"""
        rate_ops += """
    <operator class="BactrianScaleOperator" id="KappaScaler" scaleFactor="0.5" weight="3" parameter="@kappa"/>
    <operator class="BactrianScaleOperator" id="gammaShapeScaler" scaleFactor="0.5" weight="3" parameter="@gammaShape"/>
    <operator class="DeltaExchangeOperator" id="FrequenciesExchanger" delta="0.01" weight="3" parameter="@freqParameter"/>"""
        rate_logs += """
      <log idref="kappa"/>
      <log idref="gammaShape"/>
      <log idref="freqParameter"/>"""
    else:
        site_model = """<siteModel class="SiteModel" id="SiteModel" gammaCategoryCount="0">
            <parameter name="mutationRate" estimate="false" value="1.0"/>
            <parameter name="proportionInvariant" estimate="false" lower="0.0" upper="1.0" value="0.0"/>
            <substModel class="JukesCantor" id="JC69"/>
          </siteModel>"""

    if operators == "classic":
        tree_ops = """<operator class="BactrianScaleOperator" id="TreeScaler" scaleFactor="0.5" weight="3" tree="@Tree"/>
    <operator class="BactrianScaleOperator" id="TreeRootScaler" scaleFactor="0.5" weight="3" tree="@Tree" rootOnly="true"/>"""
    else:
        tree_ops = """<operator class="EpochFlexOperator" id="EpochTop" tree="@Tree" weight="2.0" scaleFactor="0.1"/>
    <operator class="EpochFlexOperator" id="EpochAll" tree="@Tree" weight="2.0" scaleFactor="0.1" fromOldestTipOnly="false"/>
    <operator class="TreeStretchOperator" id="TreeFlex" scaleFactor="0.01" tree="@Tree" weight="2.0"/>
    <operator class="BactrianScaleOperator" id="TreeRootScaler" scaleFactor="0.1" weight="3" tree="@Tree" rootOnly="true"/>"""

    comment = (
        f"{os.path.basename(phy)}, {'HKY+G4' if hky else 'JC'}, {tree_prior}"
        + ("" if tree_prior == "yule" else f" with rho {rho}")
        + f", {len(calibrations)} calibrations and {len(clades) - len(calibrations)} constraints, {operators} operators"
    )
    xml = f"""<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<!-- Written by validation/beast/calibration_data_xml.py: {comment}. -->
<beast version="2.7" namespace="beast.base.inference:beast.base.inference.parameter:beast.base.inference.distribution:beast.base.inference.operator:beast.base.inference.operator.kernel:beast.base.evolution.alignment:beast.base.evolution.tree:beast.base.evolution.speciation:beast.base.evolution.operator:beast.base.evolution.operator.kernel:beast.base.evolution.sitemodel:beast.base.evolution.substitutionmodel:beast.base.evolution.branchratemodel:beast.base.evolution.likelihood">
{taxa}
  <data class="Alignment" id="alignment" dataType="nucleotide">
{seqs}
  </data>
{clade_sets}
  <run id="mcmc" class="MCMC" chainLength="{length}">
    <state id="state" storeEvery="5000">
      <tree id="Tree" name="stateNode" class="Tree">
        <taxonset class="TaxonSet" id="TaxonSet"><alignment idref="alignment"/></taxonset>
      </tree>
      {state}
    </state>
    <init class="TreeParser" id="StartTree" initial="@Tree" taxa="@alignment" IsLabelledNewick="true" newick="{newick}"/>
    <distribution class="CompoundDistribution" id="posterior">
      <distribution class="CompoundDistribution" id="prior">
        {prior}
{mrca_priors}
      </distribution>
      <distribution class="CompoundDistribution" id="likelihood" useThreads="false">
        <distribution class="TreeLikelihood" id="treeLikelihood" data="@alignment" tree="@Tree" useAmbiguities="true">
          {site_model}
          <branchRateModel class="StrictClockModel" id="StrictClock">
            <parameter name="clock.rate" estimate="false" value="1.0"/>
          </branchRateModel>
        </distribution>
      </distribution>
    </distribution>
    {rate_ops}
    {tree_ops}
    <operator class="BactrianNodeOperator" id="UniformOperator" weight="30" tree="@Tree"/>
    <operator class="BactrianSubtreeSlide" id="SubtreeSlide" weight="15" size="1.0" tree="@Tree"/>
    <operator class="Exchange" id="Narrow" isNarrow="true" weight="15" tree="@Tree"/>
    <operator class="Exchange" id="Wide" isNarrow="false" weight="3" tree="@Tree"/>
    <operator class="WilsonBalding" id="WilsonBalding" weight="3" tree="@Tree"/>
    <logger id="tracelog" class="Logger" fileName="{prefix}.log" logEvery="{every}" sanitiseHeaders="true" sort="none">
      <log idref="posterior"/>
      <log idref="likelihood"/>
      <log idref="prior"/>
      {rate_logs}
      <log class="TreeStatLogger" id="TreeStat" tree="@Tree" logHeight="true" logLength="true"/>
{mrca_logs}
    </logger>
    <logger id="treelog" class="Logger" fileName="{prefix}.trees" logEvery="{trees_every}" mode="tree">
      <log idref="Tree"/>
    </logger>
    <logger id="screenlog" class="Logger" logEvery="{max(1, int(length) // 10)}">
      <log idref="posterior"/>
    </logger>
  </run>
</beast>
"""
    open(out, "w").write(mapped(xml))


if __name__ == "__main__":
    main()
