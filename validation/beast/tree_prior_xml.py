"""The tree prior's part of the calibration comparisons' BEAST 2 inputs, shared by
calibration_xml.py and calibration_data_xml.py.

    from tree_prior_xml import tree_prior_parts
"""


def tree_prior_parts(tree_prior, rho):
    """(state nodes, prior distributions, operators, log entries) of a tree prior: "yule"
    (YuleModel, conditionalOnRoot false, birthRate ~ Exponential(mean 1)) or "birth-death"
    (BirthDeathGernhard08Model, type unscaled, conditionalOnRoot false, diversification ~
    Exponential(mean 1), turnover ~ Uniform(0, 1), sampleProbability fixed at rho)."""
    if tree_prior == "yule":
        state = '<parameter id="birthRate" name="stateNode" lower="0.0" value="1.0"/>'
        prior = """<distribution class="YuleModel" id="YuleModel" tree="@Tree" birthDiffRate="@birthRate" conditionalOnRoot="false"/>
        <distribution class="Prior" id="birthRatePrior" x="@birthRate">
          <distr class="Exponential"><parameter name="mean" estimate="false" value="1.0"/></distr>
        </distribution>"""
        operators = '<operator class="BactrianScaleOperator" id="BirthRateScaler" scaleFactor="0.75" weight="3" parameter="@birthRate"/>'
        logs = '<log idref="birthRate"/>'
    else:
        state = """<parameter id="diversification" name="stateNode" lower="0.0" value="1.0"/>
      <parameter id="turnover" name="stateNode" lower="0.0" upper="1.0" value="0.5"/>"""
        prior = f"""<distribution class="BirthDeathGernhard08Model" id="BirthDeath" tree="@Tree" birthDiffRate="@diversification" relativeDeathRate="@turnover" type="unscaled" conditionalOnRoot="false">
          <sampleProbability class="parameter.RealParameter" estimate="false" value="{rho}"/>
        </distribution>
        <distribution class="Prior" id="diversificationPrior" x="@diversification">
          <distr class="Exponential"><parameter name="mean" estimate="false" value="1.0"/></distr>
        </distribution>
        <distribution class="Prior" id="turnoverPrior" x="@turnover">
          <distr class="Uniform" lower="0.0" upper="1.0"/>
        </distribution>"""
        operators = """<operator class="BactrianScaleOperator" id="DiversificationScaler" scaleFactor="0.75" weight="3" parameter="@diversification"/>
    <operator class="BactrianRandomWalkOperator" id="TurnoverWalk" scaleFactor="0.2" weight="3" parameter="@turnover"/>"""
        logs = '<log idref="diversification"/>\n      <log idref="turnover"/>'
    return state, prior, operators, logs
