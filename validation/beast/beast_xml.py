#!/usr/bin/python3
"""Writes a BEAST 2.7 XML for the model quorvanta-mcmc samples, from a PHYLIP alignment.

Model: Jukes-Cantor, a strict clock fixed at 1, the Yule tree prior (YuleModel with
conditionalOnRoot false: ln p = (n - 1) ln L - L T) and L ~ Exponential(mean 1). The start
tree is UPGMA; the operators are those BEAUti 2.7 gives a Yule tree, with its weights (with
fixed topology only the ones that move ages). --no-epoch-flex leaves out the two
EpochFlexOperators: with them BEAST 2.7.3's posterior of the root age and the tree length on
validation/beast/twelve.phy is older by 0.5 % than without them, where BEAST's classic operator
set and quorvanta-mcmc agree (see validation/beast/README.md).

--hky-g4 replaces Jukes-Cantor by HKY with four Gamma categories at BEAST's median rates, kappa,
the Gamma shape and the base frequencies estimated under the priors quorvanta-mcmc has by default
and BEAUti 2.7 gives them: kappa ~ LogNormal(M 1, S 1.25), gammaShape ~ Exponential(mean 1) and
the frequencies Dirichlet(1, 1, 1, 1), which is BEAUti's "no prior" (uniform on the simplex)
written out, so that the posterior column carries the same constant ln 6 as quorvanta-mcmc's.
kappa and gammaShape move by BEAUti's BactrianScaleOperator, the frequencies by a
DeltaExchangeOperator; their weights are 3 each, as quorvanta-mcmc's moves of them have by default
(BEAUti's 0.1 leaves them nearly still beside the tree's weights).

Each element is named after its BEAST class, declared once by a <map> line at the top, and its
name attribute says which input of its parent it fills (BEAST 2's own shorthand).

--start-tree FILE starts the chain from the Newick tree in FILE (tips named as the alignment's
rows, ages as its branch lengths) instead of UPGMA.

  beast_xml.py ALIGNMENT.phy OUT.xml PREFIX CHAIN_LENGTH LOG_EVERY [--fix-topology] [--no-epoch-flex]
               [--trees-every K]   (the tree log's interval; default LOG_EVERY) [--hky-g4]
               [--start-tree FILE]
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
    hky = "--hky-g4" in sys.argv[6:]
    trees_every = every
    if "--trees-every" in sys.argv[6:]:
        trees_every = sys.argv[sys.argv.index("--trees-every") + 1]
    start = ""
    if "--start-tree" in sys.argv[6:]:
        start = open(sys.argv[sys.argv.index("--start-tree") + 1]).read().strip()
    rows = read_phylip(phy)
    seqs = "\n".join(
        f'    <Sequence name="sequence" id="seq_{n}" taxon={quoteattr(n)} totalcount="4" value="{d}"/>'
        for n, d in rows
    )
    topology_ops = (
        ""
        if fix_topology
        else """
    <BactrianSubtreeSlide name="operator" id="SubtreeSlide" weight="15" size="1.0" tree="@Tree"/>
    <Exchange name="operator" id="Narrow" isNarrow="true" weight="15" tree="@Tree"/>
    <Exchange name="operator" id="Wide" isNarrow="false" weight="3" tree="@Tree"/>
    <WilsonBalding name="operator" id="WilsonBalding" weight="3" tree="@Tree"/>"""
    )
    epoch_ops = (
        """    <EpochFlexOperator name="operator" id="EpochTop" tree="@Tree" weight="2.0" scaleFactor="0.1"/>
    <EpochFlexOperator name="operator" id="EpochAll" tree="@Tree" weight="2.0" scaleFactor="0.1" fromOldestTipOnly="false"/>
"""
        if epoch_flex
        else ""
    )
    hky_state = (
        """
      <RealParameter id="kappa" name="stateNode" lower="0.0" value="2.0"/>
      <RealParameter id="gammaShape" name="stateNode" lower="0.0" value="1.0"/>
      <RealParameter id="freqParameter" name="stateNode" dimension="4" lower="0.0" upper="1.0" value="0.25"/>"""
        if hky
        else ""
    )
    hky_priors = (
        """
        <Prior name="distribution" id="kappaPrior" x="@kappa">
          <LogNormal name="distr" M="1.0" S="1.25"/>
        </Prior>
        <Prior name="distribution" id="gammaShapePrior" x="@gammaShape">
          <Exponential name="distr"><RealParameter name="mean" estimate="false" value="1.0"/></Exponential>
        </Prior>
        <Prior name="distribution" id="frequenciesPrior" x="@freqParameter">
          <Dirichlet name="distr"><RealParameter name="alpha" estimate="false" value="1.0 1.0 1.0 1.0"/></Dirichlet>
        </Prior>"""
        if hky
        else ""
    )
    site_model = (
        """<SiteModel name="siteModel" id="SiteModel" gammaCategoryCount="4" shape="@gammaShape">
            <RealParameter name="mutationRate" estimate="false" value="1.0"/>
            <RealParameter name="proportionInvariant" estimate="false" lower="0.0" upper="1.0" value="0.0"/>
            <HKY name="substModel" id="HKY" kappa="@kappa">
              <Frequencies name="frequencies" id="frequencies" frequencies="@freqParameter"/>
            </HKY>
          </SiteModel>"""
        if hky
        else """<SiteModel name="siteModel" id="SiteModel" gammaCategoryCount="0">
            <RealParameter name="mutationRate" estimate="false" value="1.0"/>
            <RealParameter name="proportionInvariant" estimate="false" lower="0.0" upper="1.0" value="0.0"/>
            <JukesCantor name="substModel" id="JC69"/>
          </SiteModel>"""
    )
    hky_ops = (
        """
    <BactrianScaleOperator name="operator" id="KappaScaler" scaleFactor="0.5" weight="3" parameter="@kappa"/>
    <BactrianScaleOperator name="operator" id="gammaShapeScaler" scaleFactor="0.5" weight="3" parameter="@gammaShape"/>
    <DeltaExchangeOperator name="operator" id="FrequenciesExchanger" delta="0.01" weight="3" parameter="@freqParameter"/>"""
        if hky
        else ""
    )
    hky_logs = (
        """
      <log idref="kappa"/>
      <log idref="gammaShape"/>
      <log idref="freqParameter"/>"""
        if hky
        else ""
    )
    hky_maps = (
        """
  <map name="DeltaExchangeOperator">beast.base.inference.operator.DeltaExchangeOperator</map>
  <map name="Dirichlet">beast.base.inference.distribution.Dirichlet</map>
  <map name="Frequencies">beast.base.evolution.substitutionmodel.Frequencies</map>
  <map name="HKY">beast.base.evolution.substitutionmodel.HKY</map>
  <map name="LogNormal">beast.base.inference.distribution.LogNormalDistributionModel</map>"""
        if hky
        else ""
    )
    init = (
        f'<TreeParser name="init" id="StartTree" IsLabelledNewick="true" adjustTipHeights="false" '
        f'initial="@Tree" taxa="@alignment" newick={quoteattr(start)}/>'
        if start
        else '<ClusterTree name="init" id="UPGMA" clusterType="upgma" initial="@Tree" taxa="@alignment"/>'
    )
    xml = f"""<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<!-- Written by validation/beast/beast_xml.py from {phy.split('/')[-1]}{' (topology fixed)' if fix_topology else ''}{'' if epoch_flex else ' without the EpochFlexOperators'}{', HKY+G4' if hky else ''}. -->
<beast version="2.7" namespace="beast.base.inference:beast.base.inference.parameter:beast.base.evolution.alignment:beast.base.evolution.tree:beast.base.evolution.sitemodel:beast.base.evolution.substitutionmodel:beast.base.evolution.branchratemodel:beast.base.evolution.likelihood:beast.base.evolution.speciation:beast.base.inference.distribution">
  <map name="Alignment">beast.base.evolution.alignment.Alignment</map>
  <map name="BactrianNodeOperator">beast.base.evolution.operator.kernel.BactrianNodeOperator</map>
  <map name="BactrianScaleOperator">beast.base.evolution.operator.kernel.BactrianScaleOperator</map>
  <map name="BactrianSubtreeSlide">beast.base.evolution.operator.kernel.BactrianSubtreeSlide</map>
  <map name="ClusterTree">beast.base.evolution.tree.ClusterTree</map>
  <map name="TreeParser">beast.base.evolution.tree.TreeParser</map>
  <map name="CompoundDistribution">beast.base.inference.CompoundDistribution</map>
  <map name="EpochFlexOperator">beast.base.evolution.operator.EpochFlexOperator</map>
  <map name="Exchange">beast.base.evolution.operator.Exchange</map>
  <map name="Exponential">beast.base.inference.distribution.Exponential</map>
  <map name="JukesCantor">beast.base.evolution.substitutionmodel.JukesCantor</map>
  <map name="Logger">beast.base.inference.Logger</map>
  <map name="Prior">beast.base.inference.distribution.Prior</map>
  <map name="RealParameter">beast.base.inference.parameter.RealParameter</map>
  <map name="Sequence">beast.base.evolution.alignment.Sequence</map>
  <map name="SiteModel">beast.base.evolution.sitemodel.SiteModel</map>
  <map name="StrictClockModel">beast.base.evolution.branchratemodel.StrictClockModel</map>
  <map name="TaxonSet">beast.base.evolution.alignment.TaxonSet</map>
  <map name="Tree">beast.base.evolution.tree.Tree</map>
  <map name="TreeLikelihood">beast.base.evolution.likelihood.TreeLikelihood</map>
  <map name="TreeStatLogger">beast.base.evolution.tree.TreeStatLogger</map>
  <map name="TreeStretchOperator">beast.base.evolution.operator.TreeStretchOperator</map>
  <map name="WilsonBalding">beast.base.evolution.operator.WilsonBalding</map>
  <map name="YuleModel">beast.base.evolution.speciation.YuleModel</map>
  <map name="run">beast.base.inference.MCMC</map>{hky_maps}
  <Alignment id="alignment" dataType="nucleotide">
{seqs}
  </Alignment>
  <run id="mcmc" chainLength="{length}">
    <state id="state" storeEvery="5000">
      <Tree id="Tree" name="stateNode">
        <TaxonSet name="taxonset" id="TaxonSet"><alignment idref="alignment"/></TaxonSet>
      </Tree>
      <RealParameter id="birthRate" name="stateNode" lower="0.0" value="1.0"/>{hky_state}
    </state>
    {init}
    <CompoundDistribution name="distribution" id="posterior">
      <CompoundDistribution name="distribution" id="prior">
        <YuleModel name="distribution" id="YuleModel" tree="@Tree" birthDiffRate="@birthRate" conditionalOnRoot="false"/>
        <Prior name="distribution" id="birthRatePrior" x="@birthRate">
          <Exponential name="distr"><RealParameter name="mean" estimate="false" value="1.0"/></Exponential>
        </Prior>{hky_priors}
      </CompoundDistribution>
      <CompoundDistribution name="distribution" id="likelihood" useThreads="false">
        <TreeLikelihood name="distribution" id="treeLikelihood" data="@alignment" tree="@Tree" useAmbiguities="true">
          {site_model}
          <StrictClockModel name="branchRateModel" id="StrictClock">
            <RealParameter name="clock.rate" estimate="false" value="1.0"/>
          </StrictClockModel>
        </TreeLikelihood>
      </CompoundDistribution>
    </CompoundDistribution>
    <BactrianScaleOperator name="operator" id="BirthRateScaler" scaleFactor="0.75" weight="3" parameter="@birthRate"/>
{epoch_ops}    <TreeStretchOperator name="operator" id="TreeFlex" scaleFactor="0.01" tree="@Tree" weight="2.0"/>
    <BactrianScaleOperator name="operator" id="TreeRootScaler" scaleFactor="0.1" weight="3" tree="@Tree" rootOnly="true"/>
    <BactrianNodeOperator name="operator" id="UniformOperator" weight="30" tree="@Tree"/>{topology_ops}{hky_ops}
    <Logger name="logger" id="tracelog" fileName="{prefix}.log" logEvery="{every}" sanitiseHeaders="true" sort="none">
      <log idref="posterior"/>
      <log idref="likelihood"/>
      <log idref="prior"/>
      <log idref="birthRate"/>
      <TreeStatLogger name="log" id="TreeStat" tree="@Tree" logHeight="true" logLength="true"/>{hky_logs}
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
