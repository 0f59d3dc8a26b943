#!/usr/bin/python3
"""Writes a BEAST 2.7 XML for a partitioned analysis quorvanta-mcmc samples, from a PHYLIP alignment.

  partition_xml.py ALIGNMENT.phy OUT.xml PREFIX CHAIN_LENGTH LOG_EVERY NAME=FIRST-LAST:MODEL ...
                   [--fixed-tree NEWICK_FILE | --start-tree NEWICK_FILE] [--classic-rate-exchange]
                   [--trees-every K]
                   (--trees-every: the tree log's interval, default LOG_EVERY)

MODEL is HKY+G4 or GTR (one or more partitions of each), values in braces fixing parameters as in
quorvanta-mcmc's notation: HKY{kappa}+G4{alpha}+F{a,c,g,t}, GTR{AC,AG,AT,CG,CT}+F{a,c,g,t} (GT 1);
a fixed parameter keeps its value (no operator, no prior). --fixed-tree starts from the tree of
NEWICK_FILE (TreeParser, branch lengths as written) and keeps it: no tree operators.
--start-tree starts from the tree of NEWICK_FILE (TreeParser, the tips put at height 0) and moves it
as without it; the default start is UPGMA (ClusterTree). The partitions share one tree, the Yule
prior (YuleModel, conditionalOnRoot false) with the birth rate ~ Exponential(mean 1) and a strict
clock fixed at 1, as in beast_xml.py. Each partition has its own TreeLikelihood on a
FilteredAlignment of its sites, its own site model and substitution model and its own relative
rate, SiteModel's mutationRate NAME.rate. The relative rates start at 1 and move only by a
BactrianDeltaExchangeOperator weighted by the partitions' site counts, which keeps their mean
weighted by sites at 1; they have no prior (flat on that set), as BEAUti 2.7 sets them up with
"fix mean mutation rate" (its FixMeanMutationRatesOperator). --classic-rate-exchange moves them by
the classic DeltaExchangeOperator instead, which with unequal weights samples another
distribution (see README.md).

  HKY+G4  kappa NAME.kappa ~ LogNormal(M 1, S 1.25), the Gamma shape NAME.alpha ~ Exponential(mean
          1) with four categories at BEAST's median rates, the frequencies NAME.freq ~
          Dirichlet(1, 1, 1, 1); kappa and the shape move by BactrianScaleOperators, the
          frequencies by a DeltaExchangeOperator.
  GTR     six exchangeabilities NAME.rate_AC ... NAME.rate_GT, one RealParameter each, starting at
          1/6 so that they sum to 1, moved together by one DeltaExchangeOperator (which keeps the
          sum) and given no prior: a flat density on the simplex of six rates summing to 1, which
          is quorvanta-mcmc's Dirichlet(1, ..., 1) on them but for its constant ln 5! = ln 120
          (BEAST's Dirichlet takes only one vector parameter and GTR six scalar ones; a
          CompoundRealParameter of the six is refused by Prior). BEAST's GTR scales its rate
          matrix to one substitution per unit of time, so only the rates' ratios enter the
          likelihood, as in quorvanta-mcmc. The frequencies as under HKY+G4; no Gamma.

Operator weights: the tree's as beast_xml.py --no-epoch-flex; 3 for each substitution parameter's
operator and for the relative rates.
"""
import re
import sys
from xml.sax.saxutils import quoteattr

from beast_xml import read_phylip

PAIRS = ("AC", "AG", "AT", "CG", "CT", "GT")


def parse_partition(text):
    """NAME, FIRST, LAST, MODEL (HKY+G4 or GTR) and the fixed values {parameter: value text}."""
    name, rest = text.split("=", 1)
    span, model = rest.split(":", 1)
    first, last = (int(x) for x in span.split("-"))
    m = re.fullmatch(r"(HKY|GTR)(?:\{([^}]*)\})?(\+G4(?:\{([^}]*)\})?)?(?:\+F\{([^}]*)\})?", model)
    if not m or (m.group(1) == "HKY") != bool(m.group(3)):
        raise SystemExit(f"partition {name}: model {model} is neither HKY+G4 nor GTR")
    fixed = {}
    if m.group(2):
        if m.group(1) == "HKY":
            fixed["kappa"] = m.group(2)
        else:
            values = [float(x) for x in m.group(2).split(",")] + [1.0]
            fixed.update({f"rate_{p}": repr(v / sum(values)) for p, v in zip(PAIRS, values)})
    if m.group(4):
        fixed["alpha"] = m.group(4)
    if m.group(5):
        fixed["freq"] = " ".join(m.group(5).split(","))
    return name, first, last, m.group(1) + ("+G4" if m.group(3) else ""), fixed


def partition_parts(name, first, last, model, fixed):
    """State nodes, priors, likelihood, operators and log entries of one partition."""
    n = name
    state = [f'<RealParameter id="{n}.rate" name="stateNode" lower="0.0" value="1.0"/>']
    priors, operators, logs = [], [], [f'<log idref="{n}.rate"/>']

    def parameter(key, bounds, start, prior, operator):
        """A parameter NAME.key: estimated (with its prior and operator) unless fixed."""
        value = fixed.get(key, start)
        state.append(f'<RealParameter id="{n}.{key}" name="stateNode" {bounds} value="{value}"/>')
        logs.append(f'<log idref="{n}.{key}"/>')
        if key not in fixed:
            priors.extend([prior] if prior else [])
            operators.extend([operator] if operator else [])

    dimension = 'dimension="4" lower="0.0" upper="1.0"'
    parameter(
        "freq", dimension, "0.25",
        f"""<Prior name="distribution" id="{n}.freqPrior" x="@{n}.freq">
          <Dirichlet name="distr"><RealParameter name="alpha" estimate="false" value="1.0 1.0 1.0 1.0"/></Dirichlet>
        </Prior>""",
        f'<DeltaExchangeOperator name="operator" id="{n}.freqExchanger" delta="0.01" weight="3" parameter="@{n}.freq"/>',
    )
    if model == "HKY+G4":
        parameter(
            "kappa", 'lower="0.0"', "2.0",
            f"""<Prior name="distribution" id="{n}.kappaPrior" x="@{n}.kappa">
          <LogNormal name="distr" M="1.0" S="1.25"/>
        </Prior>""",
            f'<BactrianScaleOperator name="operator" id="{n}.kappaScaler" scaleFactor="0.5" weight="3" parameter="@{n}.kappa"/>',
        )
        parameter(
            "alpha", 'lower="0.0"', "1.0",
            f"""<Prior name="distribution" id="{n}.alphaPrior" x="@{n}.alpha">
          <Exponential name="distr"><RealParameter name="mean" estimate="false" value="1.0"/></Exponential>
        </Prior>""",
            f'<BactrianScaleOperator name="operator" id="{n}.alphaScaler" scaleFactor="0.5" weight="3" parameter="@{n}.alpha"/>',
        )
        substitution = f"""<HKY name="substModel" id="{n}.hky" kappa="@{n}.kappa">
              <Frequencies name="frequencies" id="{n}.frequencies" frequencies="@{n}.freq"/>
            </HKY>"""
        gamma = f'gammaCategoryCount="4" shape="@{n}.alpha"'
    else:
        # Six scalar parameters (BEAST's GTR takes no vector), one operator on all six.
        for p in PAIRS:
            parameter(f"rate_{p}", 'lower="0.0" upper="1.0"', repr(1 / 6), None, None)
        if "rate_AC" not in fixed:
            members = "".join(f'\n      <parameter idref="{n}.rate_{p}"/>' for p in PAIRS)
            operators.append(
                f'<DeltaExchangeOperator name="operator" id="{n}.ratesExchanger" delta="0.01" weight="3">'
                f"{members}\n    </DeltaExchangeOperator>"
            )
        rates = " ".join(f'rate{p}="@{n}.rate_{p}"' for p in PAIRS)
        substitution = f"""<GTR name="substModel" id="{n}.gtr" {rates}>
              <Frequencies name="frequencies" id="{n}.frequencies" frequencies="@{n}.freq"/>
            </GTR>"""
        gamma = 'gammaCategoryCount="0"'
    likelihood = f"""<TreeLikelihood name="distribution" id="{n}.treeLikelihood" tree="@Tree" useAmbiguities="true">
          <FilteredAlignment name="data" id="{n}.alignment" data="@alignment" filter="{first}-{last}"/>
          <SiteModel name="siteModel" id="{n}.siteModel" {gamma} mutationRate="@{n}.rate">
            <RealParameter name="proportionInvariant" estimate="false" lower="0.0" upper="1.0" value="0.0"/>
            {substitution}
          </SiteModel>
          <branchRateModel idref="StrictClock"/>
        </TreeLikelihood>"""
    return state, priors, likelihood, operators, logs


# The tree's operators of beast_xml.py --no-epoch-flex, with BEAUti 2.7's weights.
TREE_OPERATORS = """    <TreeStretchOperator name="operator" id="TreeFlex" scaleFactor="0.01" tree="@Tree" weight="2.0"/>
    <BactrianScaleOperator name="operator" id="TreeRootScaler" scaleFactor="0.1" weight="3" tree="@Tree" rootOnly="true"/>
    <BactrianNodeOperator name="operator" id="UniformOperator" weight="30" tree="@Tree"/>
    <BactrianSubtreeSlide name="operator" id="SubtreeSlide" weight="15" size="1.0" tree="@Tree"/>
    <Exchange name="operator" id="Narrow" isNarrow="true" weight="15" tree="@Tree"/>
    <Exchange name="operator" id="Wide" isNarrow="false" weight="3" tree="@Tree"/>
    <WilsonBalding name="operator" id="WilsonBalding" weight="3" tree="@Tree"/>
"""


def main():
    phy, out, prefix, length, every = sys.argv[1:6]
    args = sys.argv[6:]
    fixed_tree = None
    if "--fixed-tree" in args:
        i = args.index("--fixed-tree")
        fixed_tree = open(args[i + 1]).read().split(";")[0].strip() + ";"
        del args[i : i + 2]
    start_tree = None
    if "--start-tree" in args:
        i = args.index("--start-tree")
        start_tree = open(args[i + 1]).read().split(";")[0].strip() + ";"
        del args[i : i + 2]
        if fixed_tree:
            raise SystemExit("--fixed-tree and --start-tree exclude each other")
    trees_every = every
    if "--trees-every" in args:
        i = args.index("--trees-every")
        trees_every = args[i + 1]
        del args[i : i + 2]
    classic = "--classic-rate-exchange" in args
    args = [a for a in args if a != "--classic-rate-exchange"]
    partitions = [parse_partition(a) for a in args]
    rows = read_phylip(phy)
    sites = len(rows[0][1])
    covered = sorted(i for _, first, last, *_ in partitions for i in range(first, last + 1))
    if covered != list(range(1, sites + 1)):
        raise SystemExit("the partitions must cover every site of the alignment exactly once")
    seqs = "\n".join(
        f'    <Sequence name="sequence" id="seq_{n}" taxon={quoteattr(n)} totalcount="4" value="{d}"/>'
        for n, d in rows
    )
    parts = [partition_parts(*p) for p in partitions]
    state = "\n      ".join(s for p in parts for s in p[0])
    priors = "\n        ".join(s for p in parts for s in p[1])
    # The first TreeLikelihood owns the clock; the others refer to it.
    likelihoods = [p[2] for p in parts]
    likelihoods[0] = likelihoods[0].replace(
        '<branchRateModel idref="StrictClock"/>',
        """<StrictClockModel name="branchRateModel" id="StrictClock">
            <RealParameter name="clock.rate" estimate="false" value="1.0"/>
          </StrictClockModel>""",
    )
    likelihood = "\n        ".join(likelihoods)
    operators = "\n    ".join(s for p in parts for s in p[3])
    logs = "\n      ".join(s for p in parts for s in p[4])
    rates = "".join(f'\n      <parameter idref="{name}.rate"/>' for name, *_ in partitions)
    weights = " ".join(str(last - first + 1) for _, first, last, *_ in partitions)
    rate_operator = "DeltaExchangeOperator" if classic else "BactrianDeltaExchangeOperator"
    if fixed_tree:
        init = (f'<TreeParser name="init" id="StartTree" initial="@Tree" taxa="@alignment" '
                f'IsLabelledNewick="true" adjustTipHeights="false" newick="{fixed_tree}"/>')
        tree_operators = ""
    elif start_tree:
        init = (f'<TreeParser name="init" id="StartTree" initial="@Tree" taxa="@alignment" '
                f'IsLabelledNewick="true" newick="{start_tree}"/>')
        tree_operators = TREE_OPERATORS
    else:
        init = '<ClusterTree name="init" id="UPGMA" clusterType="upgma" initial="@Tree" taxa="@alignment"/>'
        tree_operators = TREE_OPERATORS
    xml = f"""<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<!-- Written by validation/beast/partition_xml.py from {phy.split('/')[-1]}: {', '.join(args)}{'; the tree fixed' if fixed_tree else ''}{'; from a given start tree' if start_tree else ''}{'; the classic DeltaExchangeOperator on the relative rates' if classic else ''}. -->
<beast version="2.7" namespace="beast.base.inference:beast.base.inference.parameter:beast.base.evolution.alignment:beast.base.evolution.tree:beast.base.evolution.sitemodel:beast.base.evolution.substitutionmodel:beast.base.evolution.branchratemodel:beast.base.evolution.likelihood:beast.base.evolution.speciation:beast.base.inference.distribution">
  <map name="Alignment">beast.base.evolution.alignment.Alignment</map>
  <map name="BactrianDeltaExchangeOperator">beast.base.inference.operator.kernel.BactrianDeltaExchangeOperator</map>
  <map name="BactrianNodeOperator">beast.base.evolution.operator.kernel.BactrianNodeOperator</map>
  <map name="BactrianScaleOperator">beast.base.evolution.operator.kernel.BactrianScaleOperator</map>
  <map name="BactrianSubtreeSlide">beast.base.evolution.operator.kernel.BactrianSubtreeSlide</map>
  <map name="ClusterTree">beast.base.evolution.tree.ClusterTree</map>
  <map name="CompoundDistribution">beast.base.inference.CompoundDistribution</map>
  <map name="DeltaExchangeOperator">beast.base.inference.operator.DeltaExchangeOperator</map>
  <map name="Dirichlet">beast.base.inference.distribution.Dirichlet</map>
  <map name="Exchange">beast.base.evolution.operator.Exchange</map>
  <map name="Exponential">beast.base.inference.distribution.Exponential</map>
  <map name="FilteredAlignment">beast.base.evolution.alignment.FilteredAlignment</map>
  <map name="Frequencies">beast.base.evolution.substitutionmodel.Frequencies</map>
  <map name="GTR">beast.base.evolution.substitutionmodel.GTR</map>
  <map name="HKY">beast.base.evolution.substitutionmodel.HKY</map>
  <map name="IntegerParameter">beast.base.inference.parameter.IntegerParameter</map>
  <map name="Logger">beast.base.inference.Logger</map>
  <map name="LogNormal">beast.base.inference.distribution.LogNormalDistributionModel</map>
  <map name="Prior">beast.base.inference.distribution.Prior</map>
  <map name="RealParameter">beast.base.inference.parameter.RealParameter</map>
  <map name="Sequence">beast.base.evolution.alignment.Sequence</map>
  <map name="SiteModel">beast.base.evolution.sitemodel.SiteModel</map>
  <map name="StrictClockModel">beast.base.evolution.branchratemodel.StrictClockModel</map>
  <map name="TaxonSet">beast.base.evolution.alignment.TaxonSet</map>
  <map name="Tree">beast.base.evolution.tree.Tree</map>
  <map name="TreeLikelihood">beast.base.evolution.likelihood.TreeLikelihood</map>
  <map name="TreeParser">beast.base.evolution.tree.TreeParser</map>
  <map name="TreeStatLogger">beast.base.evolution.tree.TreeStatLogger</map>
  <map name="TreeStretchOperator">beast.base.evolution.operator.TreeStretchOperator</map>
  <map name="WilsonBalding">beast.base.evolution.operator.WilsonBalding</map>
  <map name="YuleModel">beast.base.evolution.speciation.YuleModel</map>
  <map name="run">beast.base.inference.MCMC</map>
  <Alignment id="alignment" dataType="nucleotide">
{seqs}
  </Alignment>
  <run id="mcmc" chainLength="{length}">
    <state id="state" storeEvery="5000">
      <Tree id="Tree" name="stateNode">
        <TaxonSet name="taxonset" id="TaxonSet"><alignment idref="alignment"/></TaxonSet>
      </Tree>
      <RealParameter id="birthRate" name="stateNode" lower="0.0" value="1.0"/>
      {state}
    </state>
    {init}
    <CompoundDistribution name="distribution" id="posterior">
      <CompoundDistribution name="distribution" id="prior">
        <YuleModel name="distribution" id="YuleModel" tree="@Tree" birthDiffRate="@birthRate" conditionalOnRoot="false"/>
        <Prior name="distribution" id="birthRatePrior" x="@birthRate">
          <Exponential name="distr"><RealParameter name="mean" estimate="false" value="1.0"/></Exponential>
        </Prior>
        {priors}
      </CompoundDistribution>
      <CompoundDistribution name="distribution" id="likelihood" useThreads="false">
        {likelihood}
      </CompoundDistribution>
    </CompoundDistribution>
    <BactrianScaleOperator name="operator" id="BirthRateScaler" scaleFactor="0.75" weight="3" parameter="@birthRate"/>
{tree_operators}    {operators}
    <{rate_operator} name="operator" id="FixMeanMutationRatesOperator" delta="0.75" weight="3">{rates}
      <IntegerParameter name="weightvector" estimate="false" value="{weights}"/>
    </{rate_operator}>
    <Logger name="logger" id="tracelog" fileName="{prefix}.log" logEvery="{every}" sanitiseHeaders="true" sort="none">
      <log idref="posterior"/>
      <log idref="likelihood"/>
      <log idref="prior"/>
      <log idref="birthRate"/>
      <TreeStatLogger name="log" id="TreeStat" tree="@Tree" logHeight="true" logLength="true"/>
      {logs}
    </Logger>
    <Logger name="logger" id="treelog" fileName="{prefix}.trees" logEvery="{trees_every}" mode="tree">
      <log idref="Tree"/>
    </Logger>
    <Logger name="logger" id="screenlog" logEvery="{int(every) * 100}">
      <log idref="posterior"/>
    </Logger>
  </run>
</beast>
"""
    open(out, "w").write(xml)


if __name__ == "__main__":
    main()
