#!/usr/bin/python3
"""Writes a BEAST 2.7 XML that samples the prior of twelve taxa t1..t12 under two nested
calibrations and one monophyly constraint, as quorvanta-mcmc --sample-prior does with

  --calibration "outer=t1,t2,t3,t4,t5,t6:lognormal(1.0,0.5,offset=2)"
  --calibration "inner=t1,t2,t3:exponential(0.5,offset=1)"
  --constraint "other=t7,t8,t9"

There is no alignment and no likelihood: the posterior is the tree prior times the three
MRCAPriors (monophyletic="true"; outer's distribution a LogNormalDistributionModel with M the
mean of the log, S its sd, meanInRealSpace="false" and offset 2, inner's an Exponential of mean
0.5 and offset 1, other's none), times the priors of the tree prior's rates. Tree priors:

  yule         YuleModel (conditionalOnRoot false), birthRate ~ Exponential(mean 1)
  birth-death  BirthDeathGernhard08Model (type unscaled, conditionalOnRoot false),
               birthDiffRate ~ Exponential(mean 1), relativeDeathRate ~ Uniform(0, 1),
               sampleProbability fixed at RHO

The chain starts from the tree START_NEWICK, which must hold the clades and the calibrations'
supports. Operators: BEAST's classic set (ScaleOperator of the tree and of its root, Uniform,
SubtreeSlide, narrow and wide Exchange, WilsonBalding) and scale moves of the rates, a random
walk on the turnover; the log has the root's age, the three clades' ages (mrcatime) and the
rates.

  calibration_xml.py OUT.xml PREFIX CHAIN_LENGTH LOG_EVERY START_NEWICK yule|birth-death [RHO]
"""
import sys
from beast_classes import mapped  # noqa: E402
from tree_prior_xml import tree_prior_parts  # noqa: E402

TAXA = [f"t{i}" for i in range(1, 13)]
CLADES = {
    "outer": (TAXA[:6], """
          <distr class="LogNormalDistributionModel" offset="2.0" meanInRealSpace="false">
            <parameter name="M" estimate="false" value="1.0"/>
            <parameter name="S" estimate="false" value="0.5"/>
          </distr>"""),
    "inner": (TAXA[:3], """
          <distr class="Exponential" offset="1.0">
            <parameter name="mean" estimate="false" value="0.5"/>
          </distr>"""),
    "other": (TAXA[6:9], ""),
}


def main():
    out, prefix, length, every, newick, tree_prior = sys.argv[1:7]
    rho = sys.argv[7] if len(sys.argv) > 7 else "1.0"
    if tree_prior not in ("yule", "birth-death"):
        sys.exit(f"unknown tree prior {tree_prior}")
    taxa = "\n".join(f'  <taxon id="{t}" class="Taxon"/>' for t in TAXA)
    all_taxa = "".join(f'<taxon idref="{t}"/>' for t in TAXA)
    clade_sets = "\n".join(
        f'  <taxonset id="{name}" class="TaxonSet">'
        + "".join(f'<taxon idref="{t}"/>' for t in members)
        + "</taxonset>"
        for name, (members, _) in CLADES.items()
    )
    mrca_priors = "\n".join(
        f'        <distribution class="MRCAPrior" id="{name}.prior" tree="@Tree" taxonset="@{name}" monophyletic="true">{distr}\n        </distribution>'
        if distr
        else f'        <distribution class="MRCAPrior" id="{name}.prior" tree="@Tree" taxonset="@{name}" monophyletic="true"/>'
        for name, (_, distr) in CLADES.items()
    )
    state, prior, operators, logs = tree_prior_parts(tree_prior, rho)
    xml = f"""<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<!-- Written by validation/beast/calibration_xml.py: the prior of twelve taxa under two nested calibrations and a monophyly constraint, {tree_prior}{'' if tree_prior == 'yule' else ' with rho ' + rho}. -->
<beast version="2.7" namespace="beast.base.inference:beast.base.inference.parameter:beast.base.inference.distribution:beast.base.inference.operator:beast.base.inference.operator.kernel:beast.base.evolution.alignment:beast.base.evolution.tree:beast.base.evolution.speciation:beast.base.evolution.operator:beast.base.evolution.operator.kernel">
{taxa}
  <taxonset id="taxa" class="TaxonSet">{all_taxa}</taxonset>
{clade_sets}
  <run id="mcmc" class="MCMC" chainLength="{length}">
    <state id="state" storeEvery="5000">
      <tree id="Tree" name="stateNode" class="Tree" taxonset="@taxa"/>
      {state}
    </state>
    <init class="TreeParser" id="StartTree" initial="@Tree" taxonset="@taxa" IsLabelledNewick="true" adjustTipHeights="false" newick="{newick}"/>
    <distribution class="CompoundDistribution" id="posterior">
      <distribution class="CompoundDistribution" id="prior">
        {prior}
{mrca_priors}
      </distribution>
    </distribution>
    {operators}
    <operator class="BactrianScaleOperator" id="TreeScaler" scaleFactor="0.5" weight="3" tree="@Tree"/>
    <operator class="BactrianScaleOperator" id="TreeRootScaler" scaleFactor="0.5" weight="3" tree="@Tree" rootOnly="true"/>
    <operator class="BactrianNodeOperator" id="UniformOperator" weight="30" tree="@Tree"/>
    <operator class="BactrianSubtreeSlide" id="SubtreeSlide" weight="15" size="1.0" tree="@Tree"/>
    <operator class="Exchange" id="Narrow" isNarrow="true" weight="15" tree="@Tree"/>
    <operator class="Exchange" id="Wide" isNarrow="false" weight="3" tree="@Tree"/>
    <operator class="WilsonBalding" id="WilsonBalding" weight="3" tree="@Tree"/>
    <logger id="tracelog" class="Logger" fileName="{prefix}.log" logEvery="{every}" sanitiseHeaders="true" sort="none">
      <log idref="posterior"/>
      {logs}
      <log class="TreeStatLogger" id="TreeStat" tree="@Tree" logHeight="true" logLength="false"/>
      <log idref="outer.prior"/>
      <log idref="inner.prior"/>
      <log idref="other.prior"/>
    </logger>
    <logger id="screenlog" class="Logger" logEvery="{int(length) // 10}">
      <log idref="posterior"/>
    </logger>
  </run>
</beast>
"""
    open(out, "w").write(mapped(xml))


if __name__ == "__main__":
    main()
