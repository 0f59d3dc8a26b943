#!/usr/bin/python3
"""Writes a BEAST 2.7 XML for the model quorvanta-mcmc samples, from a PHYLIP alignment.

Model: Jukes-Cantor, a strict clock fixed at 1, the Yule tree prior (YuleModel with
conditionalOnRoot false: ln p = (n - 1) ln L - L T) and L ~ Exponential(mean 1). The start
tree is UPGMA; the operators are those BEAUti 2.7 gives a Yule tree, with its weights (with
fixed topology only the ones that move ages). --no-epoch-flex leaves out the two
EpochFlexOperators: with them BEAST 2.7.3's posterior of the root age and the tree length on
validation/beast/twelve.phy is older by 0.5 % than without them, where BEAST's classic operator
set and quorvanta-mcmc agree (see validation/beast/README.md).

  beast_xml.py ALIGNMENT.phy OUT.xml PREFIX CHAIN_LENGTH LOG_EVERY [--fix-topology] [--no-epoch-flex]
"""
import sys
from xml.sax.saxutils import quoteattr


def read_phylip(path):
    lines = [l for l in open(path).read().split("\n") if l.strip()]
    taxa, sites = (int(x) for x in lines[0].split()[:2])
    rows = []
    for line in lines[1 : taxa + 1]:
        name, data = line.split()[0], "".join(line.split()[1:])
        rows.append((name, data[:sites]))
    return rows


def main():
    phy, out, prefix, length, every = sys.argv[1:6]
    fix_topology = "--fix-topology" in sys.argv[6:]
    epoch_flex = "--no-epoch-flex" not in sys.argv[6:]
    rows = read_phylip(phy)
    seqs = "\n".join(
        f'    <sequence id="seq_{n}" spec="Sequence" taxon={quoteattr(n)} totalcount="4" value="{d}"/>'
        for n, d in rows
    )
    topology_ops = (
        ""
        if fix_topology
        else """
    <operator id="SubtreeSlide" spec="beast.base.evolution.operator.kernel.BactrianSubtreeSlide" weight="15" size="1.0" tree="@Tree"/>
    <operator id="Narrow" spec="beast.base.evolution.operator.Exchange" isNarrow="true" weight="15" tree="@Tree"/>
    <operator id="Wide" spec="beast.base.evolution.operator.Exchange" isNarrow="false" weight="3" tree="@Tree"/>
    <operator id="WilsonBalding" spec="beast.base.evolution.operator.WilsonBalding" weight="3" tree="@Tree"/>"""
    )
    epoch_ops = (
        """    <operator id="EpochTop" spec="beast.base.evolution.operator.EpochFlexOperator" tree="@Tree" weight="2.0" scaleFactor="0.1"/>
    <operator id="EpochAll" spec="beast.base.evolution.operator.EpochFlexOperator" tree="@Tree" weight="2.0" scaleFactor="0.1" fromOldestTipOnly="false"/>
"""
        if epoch_flex
        else ""
    )
    xml = f"""<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<!-- Written by validation/beast/beast_xml.py from {phy.split('/')[-1]}{' (topology fixed)' if fix_topology else ''}{'' if epoch_flex else ' without the EpochFlexOperators'}. -->
<beast version="2.7" namespace="beast.base.inference:beast.base.inference.parameter:beast.base.evolution.alignment:beast.base.evolution.tree:beast.base.evolution.sitemodel:beast.base.evolution.substitutionmodel:beast.base.evolution.branchratemodel:beast.base.evolution.likelihood:beast.base.evolution.speciation:beast.base.inference.distribution">
  <data id="alignment" spec="Alignment" dataType="nucleotide">
{seqs}
  </data>
  <run id="mcmc" spec="MCMC" chainLength="{length}">
    <state id="state" storeEvery="5000">
      <tree id="Tree" spec="beast.base.evolution.tree.Tree" name="stateNode">
        <taxonset id="TaxonSet" spec="TaxonSet"><alignment idref="alignment"/></taxonset>
      </tree>
      <parameter id="birthRate" spec="RealParameter" name="stateNode" lower="0.0" value="1.0"/>
    </state>
    <init id="UPGMA" spec="beast.base.evolution.tree.ClusterTree" clusterType="upgma" initial="@Tree" taxa="@alignment"/>
    <distribution id="posterior" spec="CompoundDistribution">
      <distribution id="prior" spec="CompoundDistribution">
        <distribution id="YuleModel" spec="YuleModel" tree="@Tree" birthDiffRate="@birthRate" conditionalOnRoot="false"/>
        <distribution id="birthRatePrior" spec="Prior" x="@birthRate">
          <distr spec="Exponential"><parameter name="mean" spec="RealParameter" estimate="false" value="1.0"/></distr>
        </distribution>
      </distribution>
      <distribution id="likelihood" spec="CompoundDistribution" useThreads="false">
        <distribution id="treeLikelihood" spec="TreeLikelihood" data="@alignment" tree="@Tree" useAmbiguities="true">
          <siteModel id="SiteModel" spec="SiteModel" gammaCategoryCount="0">
            <parameter name="mutationRate" spec="RealParameter" estimate="false" value="1.0"/>
            <parameter name="proportionInvariant" spec="RealParameter" estimate="false" lower="0.0" upper="1.0" value="0.0"/>
            <substModel id="JC69" spec="JukesCantor"/>
          </siteModel>
          <branchRateModel id="StrictClock" spec="StrictClockModel">
            <parameter name="clock.rate" spec="RealParameter" estimate="false" value="1.0"/>
          </branchRateModel>
        </distribution>
      </distribution>
    </distribution>
    <operator id="BirthRateScaler" spec="beast.base.evolution.operator.kernel.BactrianScaleOperator" scaleFactor="0.75" weight="3" parameter="@birthRate"/>
{epoch_ops}    <operator id="TreeFlex" spec="beast.base.evolution.operator.TreeStretchOperator" scaleFactor="0.01" tree="@Tree" weight="2.0"/>
    <operator id="TreeRootScaler" spec="beast.base.evolution.operator.kernel.BactrianScaleOperator" scaleFactor="0.1" weight="3" tree="@Tree" rootOnly="true"/>
    <operator id="UniformOperator" spec="beast.base.evolution.operator.kernel.BactrianNodeOperator" weight="30" tree="@Tree"/>{topology_ops}
    <logger id="tracelog" spec="Logger" fileName="{prefix}.log" logEvery="{every}" sanitiseHeaders="true" sort="none">
      <log idref="posterior"/>
      <log idref="likelihood"/>
      <log idref="prior"/>
      <log idref="birthRate"/>
      <log id="TreeStat" spec="beast.base.evolution.tree.TreeStatLogger" tree="@Tree" logHeight="true" logLength="true"/>
    </logger>
    <logger id="treelog" spec="Logger" fileName="{prefix}.trees" logEvery="{every}" mode="tree">
      <log idref="Tree"/>
    </logger>
    <logger id="screenlog" spec="Logger" logEvery="{int(every) * 100}">
      <log idref="posterior"/>
    </logger>
  </run>
</beast>
"""
    open(out, "w").write(xml)


if __name__ == "__main__":
    main()
