#ifndef QUORVANTA_MOVES_MOVE_H
#define QUORVANTA_MOVES_MOVE_H

#include <string>
#include <vector>

class ReplayableRandom;

// A Metropolis-Hastings proposal that changes the chain's state in place.
//
// propose() changes what the move works on (through the pointers it was made with) and returns
// the log of the Hastings ratio q(old | new) / q(new | old), the Jacobian included; minus
// infinity says the proposal is impossible (the chain rejects it without looking at the
// posterior). undo() puts back exactly the state before the last propose(), bit for bit, also
// after an impossible proposal. changes() names the parts of the state a proposal may touch, so
// that the posterior recomputes only what reads them.
//
// A move with a tuning parameter keeps it as a step size (> 0) that the chain adapts during the
// burn-in, towards the move's targetAcceptance(), and then freezes; a move without one reports
// isTunable() false. A move may learn more during the burn-in (setAdapting(true)); what it
// learned is its tuningState(), which a checkpoint stores and setTuningState() puts back.
class Move {
  public:
    // kSubstitution: any parameter of the substitution or site model (of any partition);
    // kPartitionRates: the partitions' relative rates.
    enum Changes : unsigned {
        kTree = 1u,
        kBirthRate = 2u,
        kClockRate = 4u,
        kSubstitution = 8u,
        kPartitionRates = 16u
    };

    Move(std::string name, double weight, double stepSize, bool tunable);
    virtual ~Move();
    Move(const Move&) = delete;
    Move& operator=(const Move&) = delete;

    virtual unsigned changes() const = 0;
    virtual double propose(ReplayableRandom& random) = 0;
    virtual void undo() = 0;

    const std::string& name() const { return moveName; }
    double weight() const { return moveWeight; }
    void setWeight(double w) { moveWeight = w; }
    bool isTunable() const { return tunable; }
    double stepSize() const { return step; }
    void setStepSize(double s) { step = s; }
    virtual double targetAcceptance() const { return 0.3; }
    // A draw from the full conditional (Gibbs): accepted every time by design.
    virtual bool isGibbs() const { return false; }
    // A move that has stopped proposing: what it learned in the burn-in said its proposals are
    // all but never taken, so each one after that is refused before anything is evaluated.
    virtual bool dropped() const { return false; }
    // Whether proposals that are all but never taken say the move mixes poorly; false for a
    // move whose refusals are the posterior's answer (an exchange in a clade whose first split
    // the data settle).
    virtual bool rareAcceptanceWarns() const { return true; }
    virtual void setAdapting(bool) {}
    virtual std::vector<double> tuningState() const { return {}; }
    // False when the state does not fit this move (another tree size).
    virtual bool setTuningState(const std::vector<double>& state) { return state.empty(); }

  protected:
    // For a move whose step stops mattering once it has learned something better.
    void setTunable(bool on) { tunable = on; }

  private:
    std::string moveName;
    double moveWeight;
    double step;
    bool tunable;
};

#endif
